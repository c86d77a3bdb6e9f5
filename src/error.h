// Error values: a message plus the chain of errors that caused it.
//
// Three renderings exist and each reporting site picks one:
//   plain      fmt "{}"   the outermost message only
//   alternate  fmt "{:#}" the message, then ": " and each cause in turn
//   report     exit_report()  "Error: " block with a "Caused by:" list (the program's exit)
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vt {

// Errors a caller must tell apart carry a kind instead of a distinguishing text.
// DisplayLost: the connection to the X server broke (the server went away).
enum class ErrorKind : std::uint8_t { Generic, VersionRejected, Overloaded, DisplayLost };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic);

  // A failed platform call: "<description> (0x%08X)", or the code alone without a description.
  static Error platform(std::string_view description, std::uint32_t code, ErrorKind kind = ErrorKind::Generic);
  // errno of the calling thread (or the given value) with the system's description.
  static Error from_errno(int err);

  // Wraps this error as the cause of a new error with the given message.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  const std::string& message() const { return chain_.front().message; }
  ErrorKind kind() const { return chain_.front().kind; }
  // True when this error or any of its causes has the kind.
  bool has_kind(ErrorKind kind) const;
  // Messages of the causes, the direct cause first.
  std::vector<std::string> causes() const;

  std::string alternate() const;
  // The exit report without the leading "Error: " and without the final line end.
  std::string report_body() const;

 private:
  struct Link {
    std::string message;
    ErrorKind kind;
  };
  std::vector<Link> chain_;  // chain_[0] is the outermost error
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The program's exit report: "Error: " + report_body() + "\n".
std::string exit_report(const Error& error);

}  // namespace vt

template <>
struct fmt::formatter<vt::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const vt::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.alternate() : e.message());
  }
};
