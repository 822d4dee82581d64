#pragma once
// The live page of `vintrel measure --http`: one HTML document, its style and its script inline,
// that loads nothing from anywhere else. It shows each probe's latest reading large, with its
// age, and its trend since the run began (GET /api/v1/trend, TrendMemory.h) as a line, and
// updates itself by a short poll of GET /api/v1/latest every two seconds, adding each new
// sample to the line. A reading the server calls stale is shown greyed with "no reading since",
// and so is every reading while the server cannot be reached.
// It fits a phone's width. Names and devices reach the document as text (textContent), never as
// markup.
#include <string>

// The document, the same at every request.
const std::string& LivePageHtml();
