/* What the C host programs share: capturing standard error around a case, host-made handle cells
 * and strings, and running a table of cases, each of which returns a value and may write to
 * standard error, printing one closing line of counts. Included by one source per program.
 *
 * The engine's threads log at any time ("[<time> <level>] <target>: <text>", one whole record per
 * write), also while a case runs: a case's expected text is compared with what it captured once
 * those records are taken out, and a case that expects records names them with expect_log. */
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
static char captured[1 << 16];
static char captured_log[1 << 16]; /* the engine's records taken out of `captured` */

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

/* Moves the engine's records (lines that start with "[" and a digit) from `captured` to
 * `captured_log`. */
static inline void split_log_records(void) {
  char* out = captured;
  char* log_out = captured_log;
  const char* line = captured;
  while (*line != '\0') {
    const char* nl = strchr(line, '\n');
    size_t len = nl ? (size_t)(nl - line) + 1 : strlen(line);
    if (line[0] == '[' && line[1] >= '0' && line[1] <= '9') {
      memcpy(log_out, line, len);
      log_out += len;
    } else {
      memmove(out, line, len);
      out += len;
    }
    line += len;
  }
  *out = '\0';
  *log_out = '\0';
}

/* The number of the engine's records of the last case that hold `text`. */
static inline int log_records_holding(const char* text) {
  int count = 0;
  const char* at = captured_log;
  while ((at = strstr(at, text)) != NULL) {
    ++count;
    at = strchr(at, '\n');
    if (at == NULL) break;
  }
  return count;
}

/* Records a case expects from the engine: `count` records holding `text` (at most 4 a case). */
typedef struct LogExpectation {
  const char* text;
  int count;
} LogExpectation;
static LogExpectation log_expectations[4];
static int log_expectation_count;

static inline void expect_log(const char* text, int count) {
  if (log_expectation_count < 4) {
    log_expectations[log_expectation_count].text = text;
    log_expectations[log_expectation_count].count = count;
    ++log_expectation_count;
  }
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

/* Runs every case with standard error captured; a case passes when it returns `expected`, wrote
 * exactly `err` besides the engine's records, and the engine logged what it asked for with
 * expect_log. Prints "N passed, N failed" and returns the exit status. */
static inline int run_cases(const Case* cases, size_t count) {
  size_t i;
  int j, passed = 0, failed = 0;
  for (i = 0; i < count; ++i) {
    const Case* c = &cases[i];
    uint64_t got;
    int logged = 1;
    log_expectation_count = 0;
    capture_begin();
    got = c->run();
    capture_end();
    split_log_records();
    for (j = 0; j < log_expectation_count; ++j)
      logged &= log_records_holding(log_expectations[j].text) == log_expectations[j].count;
    if (got == c->expected && strcmp(captured, c->err) == 0 && logged) {
      ++passed;
    } else {
      ++failed;
      fprintf(stderr,
              "FAIL %s: got %llu, expected %llu; stderr \"%s\", expected \"%s\"; engine records "
              "\"%s\"\n",
              c->name, (unsigned long long)got, (unsigned long long)c->expected, captured, c->err,
              captured_log);
      for (j = 0; j < log_expectation_count; ++j)
        fprintf(stderr, "  expected %d record(s) holding \"%s\", found %d\n",
                log_expectations[j].count, log_expectations[j].text,
                log_records_holding(log_expectations[j].text));
    }
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

#endif
