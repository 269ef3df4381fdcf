/* A host library written independently of host/global_data: its own image
 * record (rows of pixel-interleaved floats widened on demand) and its own
 * scaling. It exports the same C functions under the same SONAME, so the
 * plug-in binds to it when a host that ships it loads the plug-in. */
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef enum { FOREIGN_PV = 0, FOREIGN_BV = 1 } foreign_layout;

typedef struct _image_struct {
  uint32_t magic;
  uint32_t bands;
  uint32_t height;
  uint32_t width;
  foreign_layout layout;
  double* values;
} image_struct;

image_struct* foreign_image_new(uint32_t width, uint32_t height, uint32_t bands) {
  image_struct* image = calloc(1, sizeof *image);
  if (!image) return NULL;
  image->magic = 0x4B455048u;
  image->width = width;
  image->height = height;
  image->bands = bands;
  image->layout = FOREIGN_PV;
  image->values = calloc((size_t)width * height * bands, sizeof(double));
  if (!image->values) {
    free(image);
    return NULL;
  }
  return image;
}

void foreign_image_free(image_struct* image) {
  if (!image) return;
  free(image->values);
  free(image);
}

uint32_t get_image_width(image_struct* image) { return image->width; }
uint32_t get_image_height(image_struct* image) { return image->height; }
uint32_t get_image_bands(image_struct* image) { return image->bands; }
int get_image_data_type(image_struct* image) { return (int)image->layout; }
double* get_image_data(image_struct* image) { return image->values; }

int exchange_pv_bv(image_struct* image, char* error) {
  size_t pixels = (size_t)image->width * image->height, n = pixels * image->bands;
  double* planar;
  if (image->layout == FOREIGN_BV) return 1;
  planar = malloc(n * sizeof(double));
  if (!planar) {
    strcpy(error, "no memory");
    return 0;
  }
  for (size_t b = 0; b < image->bands; ++b)
    for (size_t p = 0; p < pixels; ++p) planar[b * pixels + p] = image->values[p * image->bands + b];
  free(image->values);
  image->values = planar;
  image->layout = FOREIGN_BV;
  return 1;
}

int image_scale_0_1(image_struct* image) {
  size_t n = (size_t)image->width * image->height * image->bands;
  double lo = DBL_MAX, hi = -DBL_MAX;
  for (size_t i = 0; i < n; ++i) {
    if (image->values[i] < lo) lo = image->values[i];
    if (image->values[i] > hi) hi = image->values[i];
  }
  for (size_t i = 0; i < n; ++i)
    image->values[i] = hi > lo ? (image->values[i] - lo) / (hi - lo) : 0.0;
  return 1;
}
