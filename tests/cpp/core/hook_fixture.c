/* A C search-hook library for the tests. fixture_set_mode() picks what the next calls do. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>

typedef struct {
  uint64_t id;
  float score;
  uint32_t padding;
} Record;

static int g_mode = 0;

void fixture_set_mode(int mode) { g_mode = mode; }

#ifndef FIXTURE_NO_RECALL
int32_t ilvaren_recall(const float* query, size_t dim, size_t top_k, Record* out, size_t* out_len) {
  switch (g_mode) {
    case 0: /* one good record, one with id 0, one with a NaN score; claims them even without room */
      *out_len = 3;
      if (2 * top_k < 3) return 0;
      out[0] = (Record){7, 0.5f, 0xdeadbeef};
      out[1] = (Record){0, 0.9f, 0};
      out[2] = (Record){8, NAN, 0};
      return 0;
    case 1: /* fills every record it was given, then claims far more */
      for (size_t i = 0; i < 2 * top_k; ++i) out[i] = (Record){i + 1, 1.0f, 0};
      *out_len = 50;
      return 0;
    case 2: /* leaves out_len at 0 */
      return 0;
    case 3:
      return -1;
    case 4: /* echoes its arguments */
      out[0] = (Record){dim, query[0], 0};
      out[1] = (Record){top_k, query[dim - 1], 0};
      out[2] = (Record){9, INFINITY, 0};
      *out_len = 3;
      return 0;
    default:
      return 0;
  }
}
#endif

#ifndef FIXTURE_NO_RERANK
int32_t ilvaren_rerank(Record* records, size_t n) {
  static const float kScores[] = {0.1f, 0.9f, 0.5f};
  Record tmp;
  switch (g_mode) {
    case 10:
      for (size_t i = 0; i < n && i < 3; ++i) records[i].score = kScores[i];
      return 0;
    case 11:
      for (size_t i = 0; i < n; ++i) records[i].score = 0.25f;
      return 0;
    case 12:
      records[1].id = 0;
      return 0;
    case 13:
      tmp = records[0];
      records[0].id = records[1].id;
      records[1].id = tmp.id;
      return 0;
    case 14:
      for (size_t i = 0; i < n; ++i) records[i].id = 0;
      return 0;
    case 15:
      return -1;
    case 16:
      records[0].score = NAN;
      records[1].score = -INFINITY;
      return 0;
    case 17: /* the records pointer must be valid even for no records */
      return records == NULL ? 99 : 0;
    default:
      return 0;
  }
}
#endif
