#pragma once
// The build's HTTP server module (vintrel-http.so), loaded once for a test or a benchmark that
// serves in its own process. The target that includes this defines VINTREL_HTTP_MODULE (the
// module's path) and VINTREL_VERSION (the build's version) and depends on vintrel-http.
#include <cstdio>
#include <cstdlib>

#include "http/ServerModule.h"

inline const HttpServerModule& BuiltHttpServerModule() {
  static const HttpServerModule* const module = [] {
    Result<const HttpServerModule*> loaded =
        LoadHttpServerModule(VINTREL_HTTP_MODULE, VINTREL_VERSION);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.Message().c_str());
      std::abort();
    }
    return *loaded;
  }();
  return *module;
}
