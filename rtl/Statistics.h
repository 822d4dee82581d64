#pragma once
// Figures of a series of values, as the measure summary and the benchmarks give them. Pure C++.
#include <vector>

// The middle value of `values` in order, or the mean of the two middle ones for an even count;
// NaN for no values at all, which have no median. The order of `values` does not matter. A NaN
// among them gives no meaningful median.
double Median(std::vector<double> values);
