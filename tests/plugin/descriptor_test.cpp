/*
 * Checks the entry points with which the plug-in describes itself: parameter count and sizes,
 * default fields, texts, and the answers to null pointers. They are called through plugin() on
 * plain buffers, with no host image and no state shared between the tests, so their order does not
 * matter. The last test reads the shared object's symbol table instead and compares it with the
 * names the host interface should export.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "kep_plugin.h"
#include "plugin_fixture.h"

namespace {

using kep_test::plugin;

// An index at or past num_param() has size 0, and the total is the sum of the valid fields: 4 + 4
// = 8.
TEST(DescriptorTest, CategoryAndParameterSizes) {
  EXPECT_EQ(plugin().ambito(), 5u);
  EXPECT_EQ(plugin().num_param(), 2u);
  EXPECT_EQ(plugin().parametros(0), 4u);
  EXPECT_EQ(plugin().parametros(1), 4u);
  EXPECT_EQ(plugin().parametros(2), 0u);
  EXPECT_EQ(plugin().parametros(255), 0u);
  EXPECT_EQ(plugin().tamano_total_param(), 8u);
}

TEST(DescriptorTest, DefaultFieldsAreNulPadded) {
  const struct {
    guint8 index;
    guint8 result;
    std::array<unsigned char, 4> field;
  } cases[] = {{0, 0, {'6', 0, 0, 0}}, {1, 0, {'2', 0, 0, 0}}, {2, 1, {'x', 'y', 'z', 'w'}},
               {255, 1, {'x', 'y', 'z', 'w'}}};
  for (const auto& c : cases) {
    // Starting from non-zero bytes shows whether the padding is really written: index 0 must turn
    // xyzw into '6' and three NULs, while index 2 must return 1 and leave xyzw intact.
    std::array<unsigned char, 4> field = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(plugin().parametro_data(c.index, field.data()), c.result) << int(c.index);
    EXPECT_EQ(field, c.field) << int(c.index);
  }
}

std::string appended(gboolean (*fn)(gchar*), const std::string& start, int times = 1) {
  // fn gets no length, so start and all the text appended to it must fit in these 1024 bytes.
  char buffer[1024] = {};
  std::snprintf(buffer, sizeof buffer, "%s", start.c_str());
  for (int i = 0; i < times; ++i) EXPECT_EQ(fn(buffer), TRUE);
  return buffer;
}

// Every entry point that takes a pointer answers a null one with its failure
// value and writes nothing.
TEST(DescriptorTest, NullPointersGetTheFailureValue) {
  for (auto fn : {plugin().plugin_name, plugin().plugin_author, plugin().plugin_version,
                  plugin().plugin_description})
    EXPECT_EQ(fn(nullptr), FALSE);
  EXPECT_EQ(plugin().parametro_data(0, nullptr), 1);
  EXPECT_EQ(plugin().parametro_data(1, nullptr), 1);
  EXPECT_EQ(plugin().parametro_data(7, nullptr), 1);

  std::array<guint8, 6> result;
  result.fill(0xA5);
  plugin().computeRCMG(nullptr, result.data(), 3, 2, 1);
  EXPECT_EQ(result, (std::array<guint8, 6>{0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));
  std::array<gdouble, 20> in{};
  plugin().computeRCMG(in.data(), nullptr, 3, 2, 1);  // nothing to write to, no crash
}

TEST(DescriptorTest, TextsAreAppended) {
  EXPECT_EQ(appended(plugin().plugin_name, ""), "KEP-QuickShift");
  EXPECT_EQ(appended(plugin().plugin_name, "abc"), "abcKEP-QuickShift");
  EXPECT_EQ(appended(plugin().plugin_name, "", 2), "KEP-QuickShiftKEP-QuickShift");
  EXPECT_EQ(appended(plugin().plugin_author, ""), "Darvenko");
  EXPECT_EQ(appended(plugin().plugin_version, ""), "1.0");
}

TEST(DescriptorTest, DescriptionBytes) {
  const std::string expected =
      "Original author: Velmorind\n\nSegmentation algorithm based on the computation of\n"
      "densities around each pixel.\n\nParameters:\n"
      "\t\xC2\xB7 Sigma: Smooths density estimation.\n"
      "\t\xC2\xB7 Tau: Modifies the average size of the regions.\n";
  EXPECT_EQ(appended(plugin().plugin_description, ""), expected);
}

TEST(DescriptorTest, ExportsExactlyTheHostInterface) {
  // nm prints address, type and name for each dynamic symbol the plug-in defines; comparing whole
  // sets catches an extra export as well as a lost one.
  const std::string command = std::string("nm -D --defined-only '") + KEP_PLUGIN_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) symbols.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  const std::set<std::string> expected = {
      "ambito",       "num_param",      "parametros",     "tamano_total_param",
      "parametro_data", "plugin_name",  "plugin_author",  "plugin_version",
      "plugin_description", "run",      "computeRCMG",    "mensaje"};
  EXPECT_EQ(symbols, expected);
  // The contract header's list is that list.
  std::set<std::string> listed;
// The list macro takes two macros to apply to its entries; passing the same one twice collects the
// name whichever of them an entry uses.
#define KEP_LISTED(type, name, ...) listed.insert(#name);
  KEP_PLUGIN_SYMBOLS(KEP_LISTED, KEP_LISTED)
#undef KEP_LISTED
  EXPECT_EQ(listed, expected);
}

}  // namespace
