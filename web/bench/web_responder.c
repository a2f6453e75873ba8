/*
 * web_responder - the benchmark's baseline: a FastCGI responder that answers
 * every request with the same headers Webkeeper sends and a fixed body of a
 * given size, on the socket lighttpd passes as standard input, with as many
 * threads as the host under test. What it costs is the cost of the stack
 * (lighttpd, FastCGI, libfcgi) alone.
 *
 *   web_responder --size BYTES --threads N
 */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fcgiapp.h>

static const char kHead[] = "Status: 200 OK\r\n"
                            "Content-Type: text/html; charset=utf-8\r\n"
                            "Cache-Control: no-store\r\n"
                            "Referrer-Policy: no-referrer\r\n"
                            "X-Frame-Options: DENY\r\n"
                            "X-Content-Type-Options: nosniff\r\n\r\n";
static char* body;
static int bodySize;

static void* serve(void* unused) {
    (void)unused;
    FCGX_Request request;
    FCGX_InitRequest(&request, 0, 0);
    while (FCGX_Accept_r(&request) >= 0) {
        FCGX_PutStr(kHead, (int)sizeof kHead - 1, request.out);
        FCGX_PutStr(body, bodySize, request.out);
        FCGX_Finish_r(&request);
    }
    return NULL;
}

int main(int argc, char** argv) {
    int threads = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--size") == 0)
            bodySize = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--threads") == 0)
            threads = atoi(argv[i + 1]);
    }
    if (bodySize < 0 || threads < 1 || threads > 1024) {
        fprintf(stderr, "usage: web_responder --size BYTES --threads N\n");
        return 2;
    }
    body = malloc((size_t)bodySize + 1);
    if (body == NULL)
        return 1;
    memset(body, 'x', (size_t)bodySize);
    if (FCGX_Init() != 0)
        return 1;
    /* libfcgi catches SIGTERM to end one accept; lighttpd's SIGTERM at its
     * shutdown must end every thread. */
    signal(SIGTERM, SIG_DFL);
    pthread_t* ids = calloc((size_t)threads, sizeof *ids);
    for (int i = 0; i < threads; ++i)
        pthread_create(&ids[i], NULL, serve, NULL);
    for (int i = 0; i < threads; ++i)
        pthread_join(ids[i], NULL);
    return 0;
}
