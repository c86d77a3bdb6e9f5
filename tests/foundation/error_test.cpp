/*
 * Checks how an Error chain is rendered. The plain form shows only the outermost message, and the
 * alternate form joins every message from the outside in with ": ". exit_report puts the outermost
 * message after "Error:" and lists the inner ones under "Caused by:", numbering them only when
 * there are two or more. It also checks the hex codes in platform messages, and that a kind stays
 * on the error that carries it while has_kind searches the whole chain.
 */
#include <gtest/gtest.h>

#include "error.h"

namespace vt {
namespace {

TEST(ErrorRendering, PlainAlternateAndReportForEachChainShape) {
  struct Case {
    Error error;
    std::string plain, alternate, report;
  };
  // In a report, the continuation lines of a multi-line cause are indented under the cause's text,
  // past any number.
  const Case cases[] = {
      {Error("no cause"), "no cause", "no cause", "Error: no cause\n"},
      {Error("inner").context("outer"), "outer", "outer: inner",
       "Error: outer\n\nCaused by:\n    inner\n"},
      {Error("root").context("middle").context("top"), "top", "top: middle: root",
       "Error: top\n\nCaused by:\n    0: middle\n    1: root\n"},
      {Error("line one\nline two").context("top"), "top", "top: line one\nline two",
       "Error: top\n\nCaused by:\n    line one\n    line two\n"},
      {Error("a\nb").context("m").context("top"), "top", "top: m: a\nb",
       "Error: top\n\nCaused by:\n    0: m\n    1: a\n       b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.plain);
    EXPECT_EQ(fmt::format("{:#}", c.error), c.alternate);
    EXPECT_EQ(exit_report(c.error), c.report);
  }
}

TEST(ErrorRendering, CauseNumbersAreRightAlignedInFiveColumns) {
  Error e("c0");
  // Eleven contexts on c0 make c11 the top message, with causes c10 down to c0 numbered 0 to 10.
  for (int i = 1; i <= 11; ++i) e = std::move(e).context("c" + std::to_string(i));
  const std::string report = exit_report(e);
  EXPECT_NE(report.find("\n    0: c10\n"), std::string::npos) << report;
  // The number is right-aligned, so both "0" and "10" end in the fifth column.
  EXPECT_NE(report.find("\n   10: c0\n"), std::string::npos) << report;
}

TEST(ErrorRendering, PlatformErrorsCarryTheCodeInHex) {
  EXPECT_EQ(Error::platform("Access is denied.", 0x80070005).message(),
            "Access is denied. (0x80070005)");
  // An empty message leaves the bare code without parentheses; codes print as eight upper-case hex
  // digits.
  EXPECT_EQ(Error::platform("", 0x887A0026).message(), "0x887A0026");
  EXPECT_EQ(Error::from_errno(2).message(), "No such file or directory (0x00000002)");
}

TEST(ErrorKinds, SurviveWrappingAndAreFoundAnywhereInTheChain) {
  Error rejected("too old", ErrorKind::VersionRejected);
  EXPECT_EQ(rejected.kind(), ErrorKind::VersionRejected);
  Error wrapped = rejected.context("connect");
  // The wrapper made by context() is Generic, and only the inner error keeps VersionRejected.
  EXPECT_EQ(wrapped.kind(), ErrorKind::Generic);
  EXPECT_TRUE(wrapped.has_kind(ErrorKind::VersionRejected));
  EXPECT_FALSE(Error("x").has_kind(ErrorKind::VersionRejected));
}

}  // namespace
}  // namespace vt
