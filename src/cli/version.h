// The one version string of the set, which every program prints and the build reads (the root
// CMakeLists.txt takes it from the line below, so the line keeps its form).
#pragma once

constexpr const char* version = "0.91b";
