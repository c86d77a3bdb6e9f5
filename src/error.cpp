/*
 * Builds error chains whose front link is the outermost error, and renders them. context() inserts
 * at the front, so the first cause stays last, and every rendering walks the chain from front to
 * back.
 */
#include "error.h"

#include <cstring>

namespace vt {

Error::Error(std::string message, ErrorKind kind) { chain_.push_back({std::move(message), kind}); }

Error Error::platform(std::string_view description, std::uint32_t code, ErrorKind kind) {
  // With no description only the code is kept, so code 5 gives "0x00000005".
  if (description.empty()) return Error(fmt::format("0x{:08X}", code), kind);
  return Error(fmt::format("{} (0x{:08X})", description, code), kind);
}

Error Error::from_errno(int err) {
  char buf[256];
  // The GNU form may return a pointer other than buf; platform() copies the text into the message
  // before buf goes out of scope.
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
  return platform(text, static_cast<std::uint32_t>(err));
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  // The wrapping link is Generic, so kind() reports Generic while has_kind() still finds a cause's
  // kind.
  chain_.insert(chain_.begin(), Link{std::move(message), ErrorKind::Generic});
  return std::move(*this);
}

bool Error::has_kind(ErrorKind wanted) const {
  for (const auto& link : chain_)
    if (link.kind == wanted) return true;
  return false;
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < chain_.size(); ++i) out.push_back(chain_[i].message);
  return out;
}

std::string Error::alternate() const {
  std::string out = chain_.front().message;
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i].message;
  }
  return out;
}

namespace {

// Appends text whose further lines are indented to `indent` columns.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return;
    out += '\n';
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report_body() const {
  std::string out = chain_.front().message;
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  // A lone cause is indented four spaces and left unnumbered.
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1].message, 4);
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    // Causes are numbered from 0 in a right-aligned width of 5, so "    0: " is seven characters
    // and a cause's further lines indent seven.
    std::string number = fmt::format("{:>5}: ", i - 1);
    out += '\n';
    out += number;
    append_indented(out, chain_[i].message, number.size());
  }
  return out;
}

std::string exit_report(const Error& error) { return "Error: " + error.report_body() + "\n"; }

}  // namespace vt
