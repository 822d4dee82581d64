#include "http/ServerModule.h"

#include <dlfcn.h>

#include "rtl/PrintableText.h"

Result<const HttpServerModule*> LoadHttpServerModule(const std::string& path,
                                                     const std::string& version) {
  const std::string shown = PrintableText(path);
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return Failure{"cannot load the HTTP server module (" +
                   PrintableText(reason != nullptr ? reason : shown) + "); install vintrel again"};
  }
  const auto* module =
      static_cast<const HttpServerModule*>(dlsym(library, kHttpServerModuleSymbol));
  if (module == nullptr) {
    return Failure{shown + " is not vintrel's HTTP server module; install vintrel again"};
  }
  // The interface number is the structure's first member in every build; the rest is read only
  // once it matches.
  if (module->interface != kHttpListenerInterface) {
    return Failure{shown + " was built for another vintrel; install vintrel again"};
  }
  if (module->version == nullptr || version != module->version) {
    return Failure{shown + " was built for another vintrel (" +
                   PrintableText(module->version != nullptr ? module->version : "no version") +
                   ", this is " + version + "); install vintrel again"};
  }
  return module;
}
