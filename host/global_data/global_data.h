/* Host library interface: the image handle, its accessors and the two host
 * services, as a plug-in sees them. The image functions live in
 * libglobal_data.so; imprimir_mensaje and save_pgm_byte are provided by the
 * host process itself and are resolved when the plug-in is loaded. */
#ifndef GLOBAL_DATA_H
#define GLOBAL_DATA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed-width type names used across the host/plug-in boundary. */
typedef uint32_t guint32;
typedef uint8_t guint8;
typedef unsigned char guchar;
typedef char gchar;
typedef int gboolean;
typedef double gdouble;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* PV: pixel-interleaved, value (band b, row r, column c) at (r*W + c)*bands + b.
 * BV: band-sequential, value at b*H*W + r*W + c. */
typedef enum { PV = 0, BV = 1 } data_type_enum;

typedef struct _image_struct image_struct;

guint32 get_image_width(image_struct* image);
guint32 get_image_height(image_struct* image);
guint32 get_image_bands(image_struct* image);
data_type_enum get_image_data_type(image_struct* image);
gdouble* get_image_data(image_struct* image);

/* Converts the image to BV layout; on failure writes a message into error
 * (a buffer of at least 255 bytes) and returns FALSE. */
gboolean exchange_pv_bv(image_struct* image, gchar* error);

/* Global min-max stretch over every sample of every band:
 * v' = (v - min) / (max - min); a constant image becomes all 0. NaN samples
 * are ignored for min and max and stay NaN. */
gboolean image_scale_0_1(image_struct* image);

/* Host services, exported by the host executable. */
void imprimir_mensaje(char* texto);
gboolean save_pgm_byte(char* filename, guint8* data, guint32 width, guint32 height,
                       gchar* error, char* text1, char* text2);

#ifdef __cplusplus
}
#endif

#endif /* GLOBAL_DATA_H */
