/* Preloaded into the desktop window's process under the sanitizer build only: libraries opened at run time
 * (the GL driver and Qt's plugins) stay mapped until the process ends. Unloaded before the leak check, the
 * blocks they still held through their own globals would be reported as leaks of an unknown module, which no
 * suppression can name. */
#include <dlfcn.h>

int dlclose(void *handle) {
  (void)handle;
  return 0;
}
