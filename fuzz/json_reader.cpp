// The strict JSON reader under the backend's frames and the direct-mode offer: an object read
// member by member (as the message readers do) or any other value, then the end of the text.
#include <variant>

#include "fuzz_input.h"
#include "transport/json_reader.h"

namespace {

void describe_all(const vt::json::Value& value) {
  (void)vt::json::describe_unexpected(value);
  if (const auto* array = std::get_if<std::shared_ptr<vt::json::Array>>(&value.data)) {
    for (const auto& item : **array) describe_all(item);
  } else if (const auto* members = std::get_if<std::shared_ptr<vt::json::Members>>(&value.data)) {
    for (const auto& [name, item] : **members) describe_all(item);
  }
}

// Reads the whole text; the first refusal ends reading, as it does for a message.
vt::json::ReadResult<void> read_document(vt::json::Reader& reader) {
  if (!reader.at_object_start()) {
    auto value = reader.value();
    if (!value) return std::unexpected(value.error());
    describe_all(*value);
    return reader.finish();
  }
  if (auto begin = reader.begin_object(); !begin) return begin;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    auto value = reader.member_value();
    if (!value) return std::unexpected(value.error());
    describe_all(*value);
  }
  return reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vt::json::Reader reader(vt::fuzz::as_text({data, size}));
  auto result = read_document(reader);
  if (!result) {
    const auto& error = result.error();
    (void)error.text();
    // A position, when given, lies within the text.
    if (error.position) vt::fuzz::require(error.position->line <= size + 1);
  }
  return 0;
}
