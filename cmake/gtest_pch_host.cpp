// Compiles the tests' precompiled header once for every test program of the build folder.
