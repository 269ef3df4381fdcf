// A whole run whose host saves arbitrary bytes as the gradient file.
// Input: byte 0 and 1 choose the width and height (1 to 16), byte 2 sigma
// (0 to 3) and byte 3 tau (0 to 4); the rest is what the host writes.
// A run either succeeds with a label array of roots, or fails with its label
// slot untouched.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host_services.h"
#include "image_store.h"
#include "plugin/run_driver.h"

namespace {
std::string gradient_bytes;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kep-run-fuzz-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  std::filesystem::create_directories(std::string(pattern) + "/plugins/output");
  std::filesystem::current_path(pattern);
  host_services::set_message_sink([](const char*) {});
  host_services::set_pgm_writer([](const std::string& path, const uint8_t*, uint32_t, uint32_t,
                                   const std::string&, const std::string&) -> std::string {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(gradient_bytes.data(), static_cast<std::streamsize>(gradient_bytes.size()));
    return {};
  });
  std::fclose(stdout);  // the run's notices are of no interest here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t W = 1 + data[0] % 16, H = 1 + data[1] % 16;
  unsigned char param[8] = {static_cast<unsigned char>('0' + data[2] % 4), 0, 0, 0,
                            static_cast<unsigned char>('0' + data[3] % 5), 0, 0, 0};
  gradient_bytes.assign(reinterpret_cast<const char*>(data + 4), size - 4);

  auto image = global_data::make_image(W, H, 3, PV);
  double* values = get_image_data(image.get());
  for (uint32_t i = 0; i < W * H * 3; ++i) values[i] = static_cast<double>((i * 7919u) % 251u);

  // The array a host passes in is released by a successful run only.
  guint32* before = static_cast<guint32*>(std::malloc(sizeof(guint32)));
  *before = 0xFEEDu;
  guint32* labels = before;
  char* message_buffer = nullptr;
  const uint32_t status = kep::run_segmentation(image.get(), &labels, param, &message_buffer);
  std::free(message_buffer);
  if (status != 0) {
    if (labels != before || *before != 0xFEEDu) std::abort();
    std::free(before);
    return 0;
  }
  if (labels == before) std::abort();
  for (uint32_t p = 0; p < W * H; ++p)
    if (labels[p] >= W * H || labels[labels[p]] != labels[p]) std::abort();
  std::free(labels);
  return 0;
}
