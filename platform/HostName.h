#pragma once
// This machine's name, as gethostname gives it; "localhost" when it cannot be had.
#include <string>

std::string HostName();
