#pragma once
// Loads the HTTP server module (HttpListener.h) for --http, once a process: a program that
// never serves never maps it nor the libraries it links.
#include <string>

#include "http/HttpListener.h"
#include "rtl/Result.h"

// The module at `path`, loaded (RTLD_NOW, never unloaded) and checked to be of this build; or
// what the user is told: it cannot be loaded (dlerror's reason), it lacks the module's symbol, or
// it was built for another interface or version. Loading the same path again gives the same
// module.
Result<const HttpServerModule*> LoadHttpServerModule(const std::string& path,
                                                     const std::string& version);
