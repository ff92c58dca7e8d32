/*
 * atmisrv.h - server integration of the Orvane middleware: the dispatch
 * table, the start arguments, the server main loop and the poller
 * extension interface.
 */
#ifndef ATMISRV_H
#define ATMISRV_H

#include <atmi.h>
#include <xa.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tmdsptchtbl_t
{
    char *svcnm;  /* service advertised at start ("" for none) */
    char *funcnm; /* function name */
    void (*p_func)(TPSVCINFO *);
    long rfu1;
    long rfu2;
} tmdsptchtbl_t;

typedef struct tmsvrargs_t
{
    struct xa_switch_t *xa_switch;
    tmdsptchtbl_t *svctab;
    long flags;
    int (*p_tpsvrinit)(int, char **);
    void (*p_tpsvrdone)(void);
    void *reserved0;
    void *reserved1;
    void *reserved2;
    void *reserved3;
    void *reserved4;
    int (*p_tpsvrthrinit)(int, char **);
    void (*p_tpsvrthrdone)(void);
} tmsvrargs_t;

/* tmsvrargs_t.flags: the services run under one lock of the whole process
 * (an interpreter's). With several dispatch threads, requests that would only
 * queue for that lock then run one after another on one thread, and one runs
 * beside it only while the running service waits. */
#define ORV_SVRARGS_ONE_LOCK 0x1

/* runs the whole server life; 0 after a normal shutdown, -1 when init failed */
int _tmstartserver(int argc, char **argv, tmsvrargs_t *tmsvrargs);

/* bit 0x1: tpreturn/tpforward return to their caller instead of unwinding */
#define ORV_SRV_RETURN_TO_CALLER 0x1
extern long G_libatmisrv_flags;
/* set to 1 by servers built for several dispatch threads */
extern int _tmbuilt_with_thread_option;

/* ---- poller extensions ---------------------------------------------------- */
int tpext_addpollerfd(int fd, unsigned int events, void *ptr1,
                      int (*p_pollevent)(int fd, unsigned int events, void *ptr1));
int tpext_delpollerfd(int fd);
int tpext_addperiodcb(int secs, int (*p_periodcb)(void));
int tpext_delperiodcb(void);
int tpext_addb4pollcb(int (*p_b4pollcb)(void));
int tpext_delb4pollcb(void);
const char *orv_epoll_mode(void);

#ifdef __cplusplus
}
#endif

#endif /* ATMISRV_H */
