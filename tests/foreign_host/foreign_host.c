/* A host written independently of this project's stand-in: it links its own
 * libglobal_data.so, provides the two host services itself, opens the
 * plug-in with dlopen and runs it on a raw PPM.
 *
 * usage: foreign_host PLUGIN IMAGE.ppm WORKDIR SIGMA TAU
 * Leaves the plug-in's files in WORKDIR/plugins/output, the label array as
 * raw little-endian uint32 in WORKDIR/labels.bin and the sink's messages in
 * WORKDIR/messages.txt. Exit status: the plug-in's result, or 100 on a host
 * failure. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef struct _image_struct image_struct;
image_struct* foreign_image_new(uint32_t width, uint32_t height, uint32_t bands);
void foreign_image_free(image_struct* image);
double* get_image_data(image_struct* image);

static FILE* messages;

void imprimir_mensaje(char* text) { fputs(text, messages); }

int save_pgm_byte(char* name, uint8_t* data, uint32_t width, uint32_t height, char* error,
                  char* text1, char* text2) {
  FILE* f = fopen(name, "wb");
  (void)text1;
  (void)text2;
  if (!f) {
    strcpy(error, "cannot open");
    return 0;
  }
  fprintf(f, "P5 %u %u 255\n", width, height);
  fwrite(data, 1, (size_t)width * height, f);
  fclose(f);
  return 1;
}

typedef uint32_t (*run_fn)(image_struct*, image_struct*, image_struct*, uint32_t**, uint32_t**,
                           unsigned char*);

int main(int argc, char** argv) {
  unsigned int width, height, maxval;
  image_struct* image;
  unsigned char param[8] = {0};
  uint32_t* labels = NULL;
  FILE* in;
  void* plugin;
  run_fn run;
  uint32_t status;
  if (argc != 6) return 100;
  in = fopen(argv[2], "rb");
  if (!in || fscanf(in, "P6 %u %u %u", &width, &height, &maxval) != 3 || fgetc(in) == EOF)
    return 100;
  image = foreign_image_new(width, height, 3);
  for (size_t i = 0; i < (size_t)width * height * 3; ++i) get_image_data(image)[i] = fgetc(in);
  fclose(in);
  /* Two fields of four characters each, not NUL-terminated. */
  memcpy(param, argv[4], strnlen(argv[4], 4));
  memcpy(param + 4, argv[5], strnlen(argv[5], 4));

  plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    fprintf(stderr, "%s\n", dlerror());
    return 100;
  }
  run = (run_fn)dlsym(plugin, "run");
  if (chdir(argv[3]) != 0) return 100;
  mkdir("plugins", 0755);
  mkdir("plugins/output", 0755);
  messages = fopen("messages.txt", "wb");
  status = run(image, NULL, NULL, NULL, &labels, param);
  fclose(messages);
  if (status == 0) {
    FILE* out = fopen("labels.bin", "wb");
    fwrite(labels, sizeof(uint32_t), (size_t)width * height, out);
    fclose(out);
    free(labels);
  }
  foreign_image_free(image);
  dlclose(plugin);
  return (int)status;
}
