// Compiles the precompiled headers of cmake/kelm.cmake; holds no code.
