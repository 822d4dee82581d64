#pragma once
// The coefficients of T = A / ln t + B that a probe is taken to have until the user gives its
// own: the simulated probe's, and the defaults of `vintrel measure --a/--b`. The window's stored
// layout (temperature.ui) holds the same two as its edits' text. Both are whole numbers, which the
// command line's help writes without decimals.
inline constexpr double kDefaultCoefficientA = 2707.0;
inline constexpr double kDefaultCoefficientB = -215.0;
