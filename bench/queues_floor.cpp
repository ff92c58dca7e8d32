// queues_floor.cpp - the floor of bench/queues.py: raw SQLite inserting and
// deleting one row of the message's size, each in its own transaction, with
// the queue store's settings (WAL, synchronous as given), in K processes.
//
//   queues_floor DBFILE PAIRS SYNC(FULL|NORMAL) BYTES PROCESSES
// prints the elapsed seconds of the slowest process.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Times insert and delete pairs on one SQLite file shared by several processes. The parent creates
// the table, closes its connection and forks; each worker opens its own connection and commits
// every insert and every delete separately, so a pair costs two transactions. Workers compete for
// the single write lock, and this handler makes them wait for it instead of failing.
int busy(void *, int n)
{
    // The wait doubles every second attempt, from 50 us at n = 0 to 400 us at n = 6, then stays at
    // 1 ms from n = 8.
    struct timespec ts = {0, (n < 8 ? 50L << (n / 2) : 1000L) * 1000};
    nanosleep(&ts, nullptr);
    return 1;
}

bool step(sqlite3 *db, sqlite3_stmt *s)
{
    int rc = sqlite3_step(s);
    // Makes the statement ready to run again; the error message is still available afterwards.
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
    {
        fprintf(stderr, "queues_floor: %s\n", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

int worker(const char *path, long pairs, const char *sync, int bytes, int id)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK)
        return 1;
    sqlite3_busy_handler(db, busy, nullptr);
    std::string pragmas = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + sync + ";";
    sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt *begin, *commit, *ins, *del;
    // IMMEDIATE takes the write lock at the start, so contention is met here, where the busy
    // handler can wait.
    sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO msg(queue, body) VALUES (?1, ?2)", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM msg WHERE id = ?1", -1, &del, nullptr);
    std::string body(bytes, 'x');
    std::string queue = "Q" + std::to_string(id);
    for (long i = 0; i < pairs; i++)
    {
        // SQLITE_STATIC makes no copy: queue and body must stay unchanged while bound.
        sqlite3_bind_text(ins, 1, queue.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(ins, 2, body.data(), (int)body.size(), SQLITE_STATIC);
        if (!step(db, begin) || !step(db, ins) || !step(db, commit))
            return 1;
        // The rowid is kept per connection, so inserts by other workers cannot change it.
        sqlite3_bind_int64(del, 1, sqlite3_last_insert_rowid(db));
        if (!step(db, begin) || !step(db, del) || !step(db, commit))
            return 1;
    }
    sqlite3_close_v2(db);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6)
    {
        fprintf(stderr, "usage: queues_floor DBFILE PAIRS SYNC BYTES PROCESSES\n");
        return 2;
    }
    const char *path = argv[1];
    long pairs = atol(argv[2]);
    int bytes = atoi(argv[4]), procs = atoi(argv[5]);
    sqlite3 *db = nullptr;
    sqlite3_open(path, &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS msg(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                 " queue TEXT NOT NULL, body BLOB NOT NULL)",
                 nullptr, nullptr, nullptr);
    // Closed before the fork because a SQLite connection must not be carried into a child.
    sqlite3_close(db);
    auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < procs; p++)
        if (fork() == 0)
            _exit(worker(path, pairs / procs, argv[3], bytes, p));
    int bad = 0, st;
    // Ends when no child is left, so the time runs to the last exit and includes start-up.
    while (wait(&st) > 0)
        bad += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%.6f\n", s);
    return bad ? 1 : 0;
}
