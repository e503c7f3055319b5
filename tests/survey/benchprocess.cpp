// Kept for the window tests that still compile the bench helper by this path instead of
// linking quellix_testsupport: the shared sources, compiled into that test.
#include "../support/benchprocess.cpp"
#include "../support/helperprocess.cpp"
#include "../support/processrun.cpp"
