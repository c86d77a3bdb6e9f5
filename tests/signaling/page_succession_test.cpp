#include "transport/page_succession.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::transport {
namespace {

// A flood of pages costs a bounded memory: past the remembered number, the oldest replaced page is
// forgotten and would be served again, while the recent ones stay refused.
TEST(PageSuccession, RemembersABoundedNumberOfReplacedPages) {
  PageSuccession pages;
  for (std::size_t i = 0; i <= PageSuccession::kRemembered + 1; ++i)
    ASSERT_TRUE(pages.claim("page-" + std::to_string(i)));
  EXPECT_TRUE(pages.claim("page-0"));
  EXPECT_FALSE(pages.claim("page-" + std::to_string(PageSuccession::kRemembered)));
}

}  // namespace
}  // namespace vt::transport
