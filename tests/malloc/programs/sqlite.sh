#!/bin/sh
# The sqlite3 shell loads a generated table into a database file in the working directory and
# queries it (sqlite_workload.sql).
#   sqlite.sh SQLITE3
set -eu
exec "$1" -batch workload.db <"$(dirname "$0")/sqlite_workload.sql"
