/* A C search hook for the Python tests: its re-rank gives every hit its own id as its score, so the
   hits come back highest id first, which no similarity ordering would produce by chance. */
#include <stddef.h>
#include <stdint.h>

typedef struct {
  uint64_t id;
  float score;
  uint32_t padding;
} Record;

int32_t ilvaren_rerank(Record* records, size_t n) {
  for (size_t i = 0; i < n; ++i) records[i].score = (float)records[i].id;
  return 0;
}
