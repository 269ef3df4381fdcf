/* The plug-in's exported C interface, as a host sees it after dlopen. */
#ifndef KEP_PLUGIN_H
#define KEP_PLUGIN_H

#include "global_data.h"

#ifdef __cplusplus
extern "C" {
#endif

guint32 ambito(void);
guint32 num_param(void);
guint32 parametros(guint8 param);
guint32 tamano_total_param(void);
guint8 parametro_data(guint8 param, guchar* data);
gboolean plugin_name(gchar* texto);
gboolean plugin_author(gchar* texto);
gboolean plugin_version(gchar* texto);
gboolean plugin_description(gchar* texto);
guint32 run(image_struct* image1, image_struct* image2, image_struct* ground_truth,
            guint32** clasificacion, guint32** segmentacion, guchar* param);
void computeRCMG(gdouble* in, guint8* result, guint32 width, guint32 height, guint32 bands);
extern char* mensaje;

#ifdef __cplusplus
}
#endif

#endif /* KEP_PLUGIN_H */
