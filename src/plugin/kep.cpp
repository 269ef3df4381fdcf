// The plug-in's exported C boundary: each entry point forwards to the core
// and lets no exception out.
#include <cstdlib>
#include <cstring>

#include "base/execution.h"
#include "descriptor.h"
#include "gradient/RCMG-fast.h"
#include "kep_plugin.h"
#include "run_driver.h"

#define KEP_EXPORT __attribute__((visibility("default")))

extern "C" {

KEP_EXPORT char* mensaje = nullptr;

}  // extern "C"

// The message buffer lives as long as the library: released when a host
// unloads it.
__attribute__((destructor)) static void release_message_buffer() {
  std::free(mensaje);
  mensaje = nullptr;
}

extern "C" {

KEP_EXPORT guint32 ambito(void) { return kep::kCategory; }
KEP_EXPORT guint32 num_param(void) { return kep::kParameterCount; }
KEP_EXPORT guint32 parametros(guint8 param) { return kep::parameter_size(param); }
KEP_EXPORT guint32 tamano_total_param(void) { return kep::parameter_block_size(); }

KEP_EXPORT guint8 parametro_data(guint8 param, guchar* data) {
  return data && kep::parameter_default(param, data) ? 0 : 1;
}

KEP_EXPORT gboolean plugin_name(gchar* texto) {
  return kep::append_text(texto, kep::kPluginName) ? TRUE : FALSE;
}
KEP_EXPORT gboolean plugin_author(gchar* texto) {
  return kep::append_text(texto, kep::kPluginAuthor) ? TRUE : FALSE;
}
KEP_EXPORT gboolean plugin_version(gchar* texto) {
  return kep::append_text(texto, kep::kPluginVersion) ? TRUE : FALSE;
}
KEP_EXPORT gboolean plugin_description(gchar* texto) {
  return kep::append_text(texto, kep::kPluginDescription) ? TRUE : FALSE;
}

KEP_EXPORT guint32 run(image_struct* image1, image_struct* /*image2*/,
                       image_struct* /*ground_truth*/, guint32** /*clasificacion*/,
                       guint32** segmentacion, guchar* param) {
  return kep::run_segmentation(image1, segmentacion, param, &mensaje);
}

// Has no way to report failure: when its working memory cannot be had, the
// result is all zeros; without a buffer nothing is written. It runs on the
// path the environment chooses, as run does; where run would refuse the
// environment's choice, on the literal path (the same bytes).
KEP_EXPORT void computeRCMG(gdouble* in, guint8* result, guint32 width, guint32 height,
                            guint32 bands) {
  if (!in || !result) return;
  try {
    const kep::ExecutionChoice choice = kep::execution_from_environment();
    const kep::Execution execution =
        choice.ok ? choice.execution : kep::Execution{kep::SimdTarget::kLiteral, 1};
    if (!kep::computeRCMG(execution, in, result, width, height, bands))
      std::memset(result, 0, std::size_t{width} * height);
  } catch (...) {
    std::memset(result, 0, std::size_t{width} * height);
  }
}

}  // extern "C"
