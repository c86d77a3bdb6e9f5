#include "shown_picture.h"

#include <openssl/evp.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

namespace vt::test {

double shown_psnr(LoggedProcess& viewer, const std::vector<double>& source, int width, int height) {
  const std::size_t before = viewer.output().size();
  EXPECT_EQ(::kill(viewer.pid(), SIGUSR2), 0);
  std::string line;
  EXPECT_TRUE(viewer.wait_for_output_where(
      [&](const std::string& out) {
        const auto at = out.find("{\"snapshot\"", before);
        const auto end = at == std::string::npos ? at : out.find('\n', at);
        if (end == std::string::npos) return false;
        line = out.substr(at, end - at);
        return true;
      },
      std::chrono::seconds(30)));
  auto report = nlohmann::json::parse(line, nullptr, false);  // not const: [] on a missing key gives null
  if (!report.is_object() || !report["snapshot"].is_object() || !report["snapshot"]["luma"].is_string()) {
    ADD_FAILURE() << "no snapshot: " << line.substr(0, 200);
    return 0;
  }
  const auto& snapshot = report["snapshot"];
  EXPECT_EQ(snapshot["width"], width);
  EXPECT_EQ(snapshot["height"], height);
  const std::string text = snapshot["luma"];
  std::vector<std::uint8_t> luma(text.size() / 4 * 3 + 3);
  const int decoded =
      EVP_DecodeBlock(luma.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (decoded < static_cast<int>(source.size())) {
    ADD_FAILURE() << "a snapshot of " << decoded << " bytes";
    return 0;
  }
  double squared_error = 0;
  for (std::size_t i = 0; i < source.size(); ++i) squared_error += std::pow(luma[i] - source[i], 2);
  return 10 * std::log10(255.0 * 255.0 / std::max(squared_error / static_cast<double>(source.size()), 1e-9));
}

}  // namespace vt::test
