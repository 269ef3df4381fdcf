// The plug-in under a host that shares nothing with this project's stand-in
// (its own host library, services and image record) gives the same files,
// labels and messages as under the stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../plugin/plugin_fixture.h"
#include "test_support.h"

namespace {

using kep_test::plugin;

const char* const kFiles[] = {"plugins/output/segmentacion.txt", "plugins/output/lineasKEP.pgm",
                              "plugins/output/RCMG-cpu.pnm"};

// The pixel bytes of a P5 file, whatever its header says around them.
std::string pgm_raster(const std::string& file, std::size_t pixels) {
  return file.size() >= pixels ? file.substr(file.size() - pixels) : std::string();
}

TEST(ForeignHostTest, SameProductsAsUnderTheStandInHost) {
  const std::string sample = std::string(KEP_SAMPLE_DIR) + "/scene.ppm";
  std::ifstream in(sample, std::ios::binary);
  std::string magic;
  unsigned width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  in.get();
  const std::size_t pixels = std::size_t{width} * height;
  std::vector<double> pv(pixels * 3);
  for (double& v : pv) v = static_cast<unsigned char>(in.get());

  // Under the foreign host, in a directory of its own.
  kep_test::ScopedWorkdir foreign(false);
  const std::string command = std::string("'") + KEP_FOREIGN_HOST + "' '" + KEP_PLUGIN_PATH +
                              "' '" + sample + "' '" + foreign.path() + "' 3 2 > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::string> foreign_files;
  for (const char* f : kFiles) foreign_files.push_back(kep_test::read_file(f));
  const std::string foreign_gradient = kep_test::read_file("plugins/output/RCMG.pgm");
  const std::string foreign_labels = kep_test::read_file("labels.bin");
  const std::string foreign_messages = kep_test::read_file("messages.txt");

  // Under the stand-in host, in this process.
  kep_test::ScopedWorkdir ours;
  auto image = global_data::make_image(width, height, 3, PV);
  std::copy(pv.begin(), pv.end(), get_image_data(image.get()));
  kep_test::MessageCapture capture;
  auto block = kep_test::parameter_block("3", "2");
  guint32* labels = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(plugin().run(image.get(), nullptr, nullptr, nullptr, &labels, block.data()), 0u);
  testing::internal::GetCapturedStdout();

  for (std::size_t i = 0; i < foreign_files.size(); ++i)
    EXPECT_TRUE(kep_test::read_file(kFiles[i]) == foreign_files[i]) << kFiles[i];
  EXPECT_TRUE(pgm_raster(kep_test::read_file("plugins/output/RCMG.pgm"), pixels) ==
              pgm_raster(foreign_gradient, pixels));
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(labels), pixels * 4) == foreign_labels);
  std::string messages;
  for (const auto& m : capture.messages()) messages += m;
  EXPECT_EQ(messages, foreign_messages);
  std::free(labels);
}

}  // namespace
