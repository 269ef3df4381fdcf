// A stand-in plug-in with the same ABI as libkep_quickshift.so but answers
// of its own, so the tests can tell that kep-host asks the library instead of
// assuming. KEP_FAKE_MODE selects how run behaves:
//   (unset) records what it was given in the file KEP_FAKE_RECORD names,
//           if set (the samples only up to 65536 of them), and labels
//           every pixel with its own column-major index
//   fail    reports an error on the sink and returns 3
//   nolabels returns 0 without labels
//   badlabels returns a label beyond the image
//   wideblock asks for a 3-parameter block
//   crash   aborts the process
//   slow    takes KEP_FAKE_SECONDS (default 60), with a half-written
//           plugins/output/RCMG.pgm.part (the saver's) and .kep-f4k3ab (a
//           result file of the plug-in's) in the meantime, said by the
//           message "fake: files under way", then goes on as unset
//   slowwide is slow for images wider than tall only
// Built with KEP_FAKE_INCOMPLETE it lacks run and mensaje.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "global_data.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string mode() {
  const char* m = std::getenv("KEP_FAKE_MODE");
  return m ? m : "";
}
}  // namespace

FAKE_EXPORT guint32 ambito(void) { return 7; }
FAKE_EXPORT guint32 num_param(void) { return mode() == "wideblock" ? 3 : 2; }
FAKE_EXPORT guint32 parametros(guint8 param) { return param < num_param() ? 4 : 0; }
FAKE_EXPORT guint32 tamano_total_param(void) { return 4 * num_param(); }
FAKE_EXPORT guint8 parametro_data(guint8 param, guchar* data) {
  static const char* const kDefaults[] = {"11", "-22", "x"};
  if (param >= num_param()) return 1;
  std::memset(data, 0, 4);
  std::memcpy(data, kDefaults[param], std::strlen(kDefaults[param]));
  return 0;
}
FAKE_EXPORT gboolean plugin_name(gchar* t) { return std::strcat(t, "Fake-Segmenter"), TRUE; }
FAKE_EXPORT gboolean plugin_author(gchar* t) { return std::strcat(t, "Test Author"), TRUE; }
FAKE_EXPORT gboolean plugin_version(gchar* t) { return std::strcat(t, "0.9"), TRUE; }
FAKE_EXPORT gboolean plugin_description(gchar* t) {
  return std::strcat(t, "First line.\nSecond line.\n"), TRUE;
}
FAKE_EXPORT void computeRCMG(gdouble*, guint8*, guint32, guint32, guint32) {}

#ifndef KEP_FAKE_INCOMPLETE
extern "C" {
__attribute__((visibility("default"))) char* mensaje = nullptr;
}

FAKE_EXPORT guint32 run(image_struct* image1, image_struct*, image_struct*, guint32**,
                        guint32** segmentacion, guchar* param) {
  const std::string m = mode();
  const guint32 W = get_image_width(image1);
  const guint32 H = get_image_height(image1);
  const std::size_t N = std::size_t{W} * H;
  if (m == "fail") {
    char text[] = "KEP error: could not open the gradient file plugins/output/RCMG.pgm\n";
    imprimir_mensaje(text);
    return 3;
  }
  if (m == "nolabels") return 0;
  if (m == "crash") std::abort();
  if (m == "slow" || (m == "slowwide" && W > H)) {
    const char* const partial[] = {"plugins/output/RCMG.pgm.part", "plugins/output/.kep-f4k3ab"};
    for (const char* name : partial)
      if (std::FILE* part = std::fopen(name, "w")) {
        std::fputs("P5\n", part);
        std::fclose(part);
      }
    char note[] = "fake: files under way\n";
    imprimir_mensaje(note);
    const char* seconds = std::getenv("KEP_FAKE_SECONDS");
    ::usleep(static_cast<useconds_t>((seconds ? std::atof(seconds) : 60.0) * 1e6));
    for (const char* name : partial) std::remove(name);
  }
  auto* labels = static_cast<guint32*>(std::calloc(N, sizeof(guint32)));
  if (m == "badlabels") {
    labels[N - 1] = static_cast<guint32>(N + 5);
  } else {
    // The record: the parameter block, whether plugins/output exists, the
    // image's size, layout and every sample as the host handed it over.
    // The plug-in's working directory is a staging directory of the host's,
    // gone when the run ends: the record goes where the test says.
    const char* record = std::getenv("KEP_FAKE_RECORD");
    std::FILE* out = record ? std::fopen(record, "w") : nullptr;
    if (record && !out) return 3;
    if (out) {
      std::fprintf(out, "block");
      for (int i = 0; i < 8; ++i) std::fprintf(out, " %d", param[i]);
      std::fprintf(out, "\noutput_dir %d\n", ::access("plugins/output", W_OK) == 0 ? 1 : 0);
      const guint32 bands = get_image_bands(image1);
      std::fprintf(out, "size %u %u %u\nlayout %d\n", W, H, bands,
                   static_cast<int>(get_image_data_type(image1)));
      // Large images are recorded by a digest of their samples instead: FNV-1a
      // over the bytes of every double, band by band, each band in row order.
      const gdouble* data = get_image_data(image1);
      if (N * bands <= 65536) {
        for (std::size_t i = 0; i < N * bands; ++i) std::fprintf(out, "%.17g\n", data[i]);
      } else {
        const bool pv = get_image_data_type(image1) == PV;
        unsigned long long digest = 14695981039346656037ull;
        for (std::size_t b = 0; b < bands; ++b)
          for (std::size_t p = 0; p < N; ++p) {
            const double v = data[pv ? p * bands + b : b * N + p];
            unsigned char bytes[sizeof v];
            std::memcpy(bytes, &v, sizeof v);
            for (unsigned char byte : bytes) digest = (digest ^ byte) * 1099511628211ull;
          }
        std::fprintf(out, "digest %llu\n", digest);
      }
      std::fclose(out);
    }
    for (std::size_t p = 0; p < N; ++p) labels[p] = static_cast<guint32>(p);
  }
  std::free(*segmentacion);
  *segmentacion = labels;
  return 0;
}
#endif
