#include "transport/page_succession.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vt::transport {
namespace {

enum class Outcome { Granted, Replaced, Contested };

// One step of a case: a claim (page "" is an offer without a page id) with the outcome it must
// get, or the settling of the claim granted at step `of`: its offer became the viewer (confirm),
// failed (withdraw), or its request went without settling it (drop).
struct Step {
  enum Op { Claim, Confirm, Withdraw, Drop } op;
  std::string page;
  Outcome outcome = Outcome::Granted;
  int of = -1;
};

Step claim(std::string page, Outcome outcome = Outcome::Granted) { return {Step::Claim, std::move(page), outcome}; }
Step confirm(int of) { return {Step::Confirm, "", Outcome::Granted, of}; }
Step withdraw(int of) { return {Step::Withdraw, "", Outcome::Granted, of}; }
Step drop(int of) { return {Step::Drop, "", Outcome::Granted, of}; }

Outcome outcome_of(const std::variant<PageSuccession::Claim, PageSuccession::Refusal>& result) {
  if (std::holds_alternative<PageSuccession::Claim>(result)) return Outcome::Granted;
  return std::get<PageSuccession::Refusal>(result) == PageSuccession::Refusal::Replaced ? Outcome::Replaced
                                                                                      : Outcome::Contested;
}

// Claims and their settlements in the orders that overlapping offers can give them. Whatever the
// order, an offer that failed leaves no page replaced; a page is refused for good only once a
// newer offer became the viewer, and asked to wait while one is still being set up.
TEST(PageSuccession, OverlappingClaimsAndFailuresInAnyOrder) {
  using enum Outcome;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"two failed offers settled last-first give the place back",
       {claim("A"), confirm(0), claim("B"), claim(""), claim("A", Contested), withdraw(3), withdraw(2),
        claim("A")}},
      {"two failed offers settled first-first give the place back",
       {claim("A"), confirm(0), claim(""), claim("C"), withdraw(2), claim("A", Contested), withdraw(3),
        claim("A")}},
      {"twenty failed offers, settled in an interleaved order",
       {claim("A"), confirm(0), claim("p1"), claim(""), claim("p3"), claim(""), claim("p5"), claim(""),
        claim("p7"), claim(""), claim("p9"), claim(""), claim("p11"), claim(""), claim("p13"), claim(""),
        claim("p15"), claim(""), claim("p17"), claim(""), claim("p19"), claim(""),
        withdraw(11), withdraw(2), withdraw(21), withdraw(5), withdraw(3), withdraw(20), withdraw(8),
        withdraw(6), withdraw(19), withdraw(4), claim("A", Contested), withdraw(7), withdraw(18),
        withdraw(9), withdraw(17), withdraw(10), withdraw(16), withdraw(12), withdraw(15),
        withdraw(13), withdraw(14), claim("A")}},
      {"an offer that becomes the viewer replaces the page for good",
       {claim("A"), confirm(0), claim("B"), claim("A", Contested), confirm(2), claim("A", Replaced),
        claim("B"), claim("A", Replaced)}},
      {"of two newer offers one fails and one succeeds, in either order",
       {claim("A"), confirm(0), claim("B"), claim("C"), confirm(3), withdraw(2), claim("A", Replaced),
        claim("B"), claim("D"), withdraw(8), confirm(7), claim("C", Replaced), claim("A", Replaced)}},
      {"a replaced page whose own offer registered last holds the place",
       {claim("A"), confirm(0), claim("A"), claim("B"), confirm(3), confirm(2), claim("B", Replaced),
        claim("A")}},
      {"offers without a page id are never refused and replace the page once they succeed",
       {claim("A"), confirm(0), claim(""), claim(""), claim("A", Contested), withdraw(2), confirm(3),
        claim("A", Replaced), claim("")}},
      {"a claim left unsettled counts as withdrawn",
       {claim("A"), confirm(0), claim("B"), drop(2), claim("A")}},
      {"a page's own overlapping offers do not hold each other off",
       {claim("A"), claim("A"), confirm(1), claim("A"), withdraw(0), withdraw(3), claim("A")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageSuccession pages;
    std::map<int, PageSuccession::Claim> granted;
    for (int i = 0; i < static_cast<int>(c.steps.size()); ++i) {
      const Step& step = c.steps[i];
      switch (step.op) {
        case Step::Claim: {
          auto result = pages.claim(step.page.empty() ? std::nullopt : std::optional(step.page));
          ASSERT_EQ(outcome_of(result), step.outcome) << "step " << i << ": claim of page '" << step.page << "'";
          if (auto* claim = std::get_if<PageSuccession::Claim>(&result)) granted.emplace(i, std::move(*claim));
          break;
        }
        case Step::Confirm:
          pages.confirm(granted.at(step.of));
          break;
        case Step::Withdraw:
          pages.withdraw(granted.at(step.of));
          break;
        case Step::Drop:
          granted.erase(step.of);
          break;
      }
    }
  }
}

// A flood of pages costs a bounded memory: past the remembered number, the oldest replaced page is
// forgotten and would be served again, while the recent ones stay refused.
TEST(PageSuccession, RemembersABoundedNumberOfReplacedPages) {
  PageSuccession pages;
  const auto take = [&](const std::string& page) {
    auto result = pages.claim(page);
    auto* claim = std::get_if<PageSuccession::Claim>(&result);
    if (claim) pages.confirm(*claim);
    return claim != nullptr;
  };
  for (std::size_t i = 0; i <= PageSuccession::kRemembered + 1; ++i) ASSERT_TRUE(take("page-" + std::to_string(i)));
  EXPECT_TRUE(take("page-0"));
  EXPECT_FALSE(take("page-" + std::to_string(PageSuccession::kRemembered)));
}

}  // namespace
}  // namespace vt::transport
