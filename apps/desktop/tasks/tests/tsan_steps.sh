#!/bin/sh
# The task bodies, job locks and their races under ThreadSanitizer: a small
# build of just these sources (the whole desktop library is not needed).
set -e
cd "$(dirname "$0")/../../../.."
OUT=${OUT:-${TMPDIR:-/tmp}/tasks-tsan}; mkdir -p "$OUT"
SRCS="apps/desktop/tasks/tests/task_steps_test.cpp apps/desktop/tasks/task_steps.cpp apps/desktop/tasks/job_fences.cpp platform/core/uuid.cpp platform/core/blocking_pool.cpp platform/core/thread_name.cpp platform/core/digest.cpp platform/core/json.cpp platform/core/text.cpp platform/core/json_escape.cpp platform/core/json_lexer.cpp platform/core/json_bytes.cpp platform/core/huge_pages.cpp platform/core/json_record.cpp apps/desktop/ports/tabra_source_snapshot.cpp platform/core/give_way.cpp platform/core/thread_priority.cpp platform/core/invariant.cpp platform/core/lock_rank.cpp"
OBJS=""
for s in $SRCS; do o=$OUT/$(echo $s | tr / _).o; g++ -std=c++23 -g -O1 -fsanitize=thread -fno-omit-frame-pointer -I. -c $s -o $o & OBJS="$OBJS $o"; done
wait
g++ -fsanitize=thread $OBJS -o $OUT/task_steps_tsan -lgtest -lgtest_main -lfmt -lcrypto -licuuc -pthread
TSAN_OPTIONS=halt_on_error=1 $OUT/task_steps_tsan
