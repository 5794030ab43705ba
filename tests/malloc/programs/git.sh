#!/bin/sh
# git on a generated local repository: commits of generated files, history, diffs, blame, a
# branch merge, garbage collection and a consistency check. Dates and names are fixed, so the
# object names are the same in every run.
#   git.sh GIT
set -eu
git=$1
export HOME="$PWD" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null LC_ALL=C TZ=UTC
export GIT_AUTHOR_NAME=kelto GIT_AUTHOR_EMAIL=kelto@example.org
export GIT_COMMITTER_NAME=kelto GIT_COMMITTER_EMAIL=kelto@example.org
"$git" init -q -b main repo
cd repo
"$git" config pack.threads 1
"$git" config gc.auto 0
commit() {
  export GIT_AUTHOR_DATE="2026-01-01T00:00:$1Z" GIT_COMMITTER_DATE="2026-01-01T00:00:$1Z"
  "$git" add -A
  "$git" commit -q -m "$2"
}
c=10
while [ $c -lt 40 ]; do
  mkdir -p "dir$((c % 4))"
  awk -v c=$c 'BEGIN { for (i = 0; i < 400; i++) printf "line %d of file %d in commit %d\n", i, c % 9, (i % 7 == 0) ? c : 0 }' \
    >"dir$((c % 4))/file$((c % 9)).txt"
  awk -v c=$c 'BEGIN { for (i = 0; i < 2000; i++) printf "%d %d\n", i, (i * c) % 1009 }' >numbers.txt
  commit $c "commit $c"
  c=$((c + 1))
done
"$git" checkout -q -b side HEAD~12
awk 'BEGIN { for (i = 0; i < 300; i++) printf "side %d\n", i }' >side.txt
commit 50 "side work"
"$git" checkout -q main
GIT_AUTHOR_DATE="2026-01-01T00:00:51Z" GIT_COMMITTER_DATE="2026-01-01T00:00:51Z" \
  "$git" merge -q --no-edit side
"$git" log --format='%H %s' --stat | head -n 200
"$git" diff --stat HEAD~20 HEAD
"$git" diff HEAD~3 HEAD -- numbers.txt | head -n 60
"$git" blame -s dir1/file1.txt | head -n 30
"$git" rev-list --count --all
"$git" gc -q
"$git" fsck --full --strict
"$git" count-objects -v | grep -v size
"$git" ls-tree -r HEAD | head -n 40
"$git" grep -c 'commit 3' HEAD -- dir2 | head -n 10
