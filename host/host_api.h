// Visibility of the host framework's symbols.
//
// Device modules are built with hidden visibility; the framework's classes and functions are
// marked default so that a module compiled against these headers links to the framework's
// shared library instead of expecting hidden copies of its own.
#ifndef HOST_HOST_API_H_
#define HOST_HOST_API_H_

#define SMD_HOST_API __attribute__((visibility("default")))

#endif  // HOST_HOST_API_H_
