// velk/export.hpp — marks the core library's interface.
//
// The core is one shared library that every module of the package loads.
// pybind11 gives its namespace hidden visibility, which would hide every core
// function whose signature names a py:: type, so the interface is marked
// explicitly.  On Windows the build exports every symbol of the library.
#pragma once

#if defined(_WIN32) || defined(__CYGWIN__)
#define VELK_API
#else
#define VELK_API __attribute__((visibility("default")))
#endif
