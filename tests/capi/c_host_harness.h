/* What the C host programs share: capturing standard error around a case, host-made handle cells
 * and strings, and running a table of cases, each of which returns a value and may write to
 * standard error, printing one closing line of counts. Included by one source per program. */
#ifndef VEXIL_TESTS_CAPI_C_HOST_HARNESS_H
#define VEXIL_TESTS_CAPI_C_HOST_HARNESS_H

#include <vexil.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define NULL_LINE "Pointer must not be null!\n"
#define EMPTY_LINE "from_raw(): Pointer must not be null!\n"

/* ---- Capturing standard error ---- */

static FILE* capture_file;
static int saved_stderr = -1;
static char captured[2048];

static inline void capture_begin(void) {
  fflush(stderr);
  capture_file = tmpfile();
  saved_stderr = dup(2);
  dup2(fileno(capture_file), 2);
}

static inline void capture_end(void) {
  size_t n;
  fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  fseek(capture_file, 0, SEEK_SET);
  n = fread(captured, 1, sizeof captured - 1, capture_file);
  captured[n] = '\0';
  fclose(capture_file);
}

/* ---- Host-made handles ---- */

/* A cell holding no value, as a consumed handle looks; freed by the family's drop. */
static inline void* empty_cell(void) {
  void** cell = malloc(sizeof *cell);
  *cell = NULL;
  return cell;
}

/* 1 when the string holds exactly `text`, NUL-terminated and owned. */
static inline uint64_t string_is(const HamperString* s, const char* text) {
  return s->data != NULL && s->owned && s->length == strlen(text) &&
         memcmp(s->data, text, s->length + 1) == 0;
}

static inline void string_free(HamperString* s) {
  if (s->owned) free(s->data);
  s->data = NULL;
  s->length = 0;
  s->owned = false;
}

/* ---- The table ---- */

typedef struct Case {
  const char* name;
  uint64_t (*run)(void);
  uint64_t expected;
  const char* err; /* everything written to standard error, "" for nothing */
} Case;

/* Runs every case with standard error captured; a case passes when it returns `expected` and
 * wrote exactly `err`. Prints "N passed, N failed" and returns the exit status. */
static inline int run_cases(const Case* cases, size_t count) {
  size_t i;
  int passed = 0, failed = 0;
  for (i = 0; i < count; ++i) {
    const Case* c = &cases[i];
    uint64_t got;
    capture_begin();
    got = c->run();
    capture_end();
    if (got == c->expected && strcmp(captured, c->err) == 0) {
      ++passed;
    } else {
      ++failed;
      fprintf(stderr, "FAIL %s: got %llu, expected %llu; stderr \"%s\", expected \"%s\"\n", c->name,
              (unsigned long long)got, (unsigned long long)c->expected, captured, c->err);
    }
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

#endif
