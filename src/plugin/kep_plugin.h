/* The plug-in's contract with a host: its exported C interface as a host
 * sees it after dlopen, the results of run with their texts, and the sizes
 * it accepts.
 *
 * The exported symbols are listed once, in KEP_PLUGIN_SYMBOLS. The
 * declarations below, the linker's export list (exports.map.in, expanded at
 * build time) and the loader's table of entry points (host/loader) are all
 * made from that list.
 *
 * Conventions of every entry point: the label array handed to a host and
 * every per-pixel array are indexed column-major, p = r + H*c (row r,
 * column c); a label is the column-major index of its region's root pixel.
 * The host image itself is laid out as the host says (PV or BV); run has the
 * host bring it to BV: band b, row r, column c at b*H*W + r*W + c.
 *
 * With KEP_PLUGIN_SYMBOL_LIST_ONLY defined, only the macros are given
 * (for the preprocessor run that writes the export list). */
#ifndef KEP_PLUGIN_H
#define KEP_PLUGIN_H

/* FUNCTION(return type, name, parameter list), DATA(type, name). */
#define KEP_PLUGIN_SYMBOLS(FUNCTION, DATA)                                                   \
  /* Category code of the plug-in: 5 (segmentation). */                                     \
  FUNCTION(guint32, ambito, (void))                                                          \
  /* Number of parameters: 2 (sigma, tau). */                                                \
  FUNCTION(guint32, num_param, (void))                                                       \
  /* Size in bytes of parameter param's field (4), 0 for an index other than 0 and 1. */    \
  FUNCTION(guint32, parametros, (guint8 param))                                              \
  /* Size of the whole parameter block: 8 bytes, the fields end to end. */                   \
  FUNCTION(guint32, tamano_total_param, (void))                                              \
  /* Writes parameter param's default text into data, NUL-padded to its field (4 bytes),   \
   * and returns 0; returns 1, writing nothing, for another index or a null data. */        \
  FUNCTION(guint8, parametro_data, (guint8 param, guchar * data))                            \
  /* Each appends its text to the NUL-terminated string in texto (the caller's buffer must  \
   * hold it: the description takes 212 bytes) and returns TRUE; FALSE for a null texto. */    \
  FUNCTION(gboolean, plugin_name, (gchar * texto))                                           \
  FUNCTION(gboolean, plugin_author, (gchar * texto))                                         \
  FUNCTION(gboolean, plugin_version, (gchar * texto))                                        \
  FUNCTION(gboolean, plugin_description, (gchar * texto))                                    \
  /* Segments image1 with the 8-byte parameter block param (sigma, tau: decimal text).     \
   * image2, ground_truth and clasificacion are not used. Writes the result files under     \
   * plugins/output. Returns a KEP_RESULT_* code. On success *segmentacion, which held     \
   * null or an array free() may release (it is released), receives a new calloc'ed       \
   * array of W*H labels that the host releases with free; on failure *segmentacion is     \
   * left as the host passed it. Calls must not overlap: one that starts while another    \
   * runs is refused with KEP_RESULT_BUSY and touches nothing. */                           \
  FUNCTION(guint32, run,                                                                     \
           (image_struct * image1, image_struct * image2, image_struct * ground_truth,       \
            guint32 * *clasificacion, guint32 * *segmentacion, guchar * param))              \
  /* The gradient of a zero-bordered planar buffer: in holds bands planes of (height+2)   \
   * rows of (width+2) doubles, result receives width*height bytes, row-major. All zeros  \
   * when its working memory cannot be had; nothing is written when in or result is      \
   * null. */                                                                               \
  FUNCTION(void, computeRCMG,                                                                \
           (gdouble * in, guint8 * result, guint32 width, guint32 height, guint32 bands))   \
  /* Message buffer of KEP_MESSAGE_BUFFER_SIZE bytes, allocated by the first run and      \
   * zero-filled by every run; owned by the plug-in until it is unloaded. */                \
  DATA(char*, mensaje)

/* The results of run: FIELD(code, name, text). Every failure has also sent one
 * message starting with "KEP error: " to the host's sink. */
#define KEP_RESULTS(FIELD)                                                                   \
  FIELD(0, KEP_RESULT_OK, "success")                                                         \
  /* Empty, too large for the index arithmetic (KEP_PIXEL_LIMIT, KEP_SAMPLE_LIMIT), NaN or infinite samples  \
   * after scaling, or a host that could not convert or changed the image. */              \
  FIELD(1, KEP_RESULT_INVALID_IMAGE, "invalid image")                                        \
  /* A buffer of the run could not be allocated. */                                          \
  FIELD(2, KEP_RESULT_OUT_OF_MEMORY, "out of memory")                                        \
  /* The host could not save the gradient file, it could not be read back, or a result    \
   * file could not be written (each result file is complete or absent). */               \
  FIELD(3, KEP_RESULT_FILE_ERROR, "file error")                                              \
  /* Anything else. */                                                                       \
  FIELD(4, KEP_RESULT_INTERNAL_ERROR, "internal error")                                      \
  /* KEP_SIMD names no path this processor runs, or KEP_THREADS is not a valid count. */    \
  FIELD(5, KEP_RESULT_CONFIG_ERROR, "invalid KEP_SIMD or KEP_THREADS setting")              \
  /* Another call of run was still running; this one touched nothing. */                     \
  FIELD(6, KEP_RESULT_BUSY, "another run is in progress")

/* Sizes run accepts: W*H below KEP_PIXEL_LIMIT (quick shift's signed 32-bit
 * pixel indices), bands*(W+2)*(H+2) below KEP_SAMPLE_LIMIT (the gradient's
 * unsigned 32-bit sample indices), and W, H, bands at least 1. */
#define KEP_PIXEL_LIMIT 2147483648ULL  /* 2^31 */
#define KEP_SAMPLE_LIMIT 4294967296ULL /* 2^32 */

#define KEP_PARAMETER_FIELD_SIZE 4
#define KEP_PARAMETER_BLOCK_SIZE 8
#define KEP_MESSAGE_BUFFER_SIZE 300

#ifndef KEP_PLUGIN_SYMBOL_LIST_ONLY

#include "global_data.h"

#ifdef __cplusplus
extern "C" {
#endif

enum kep_result {
#define KEP_RESULT_ENUMERATOR(code, name, text) name = code,
  KEP_RESULTS(KEP_RESULT_ENUMERATOR)
#undef KEP_RESULT_ENUMERATOR
};

/* The text of a result code; "unknown result" for a code not listed. */
static inline const char* kep_result_text(guint32 code) {
  switch (code) {
#define KEP_RESULT_CASE(code, name, text) \
  case code:                              \
    return text;
    KEP_RESULTS(KEP_RESULT_CASE)
#undef KEP_RESULT_CASE
  }
  return "unknown result";
}

#define KEP_DECLARE_FUNCTION(type, name, parameters) type name parameters;
#define KEP_DECLARE_DATA(type, name) extern type name;
KEP_PLUGIN_SYMBOLS(KEP_DECLARE_FUNCTION, KEP_DECLARE_DATA)
#undef KEP_DECLARE_FUNCTION
#undef KEP_DECLARE_DATA

#ifdef __cplusplus
}
#endif

#endif /* KEP_PLUGIN_SYMBOL_LIST_ONLY */

#endif /* KEP_PLUGIN_H */
