/* A C search hook that needs a function no library provides: loading it must fail with the loader's
   text, not end the process when a search first calls the re-rank. */
#include <stddef.h>
#include <stdint.h>

int32_t dazevizer_function_nobody_defines(void* records, size_t n);

int32_t ilvaren_rerank(void* records, size_t n) { return dazevizer_function_nobody_defines(records, n); }
