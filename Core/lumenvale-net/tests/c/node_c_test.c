/* An embedding application in plain C, against liblumenvale-node.so: it drives every call of
 * lumenvale_node.h. Two nodes on loopback, configured with JSON, find each other, carry a
 * stream each way, a datagram and an inner packet; the key calls agree with each other and with
 * RFC 8032's first test key; bad input of every kind (malformed JSON, freed and foreign handles,
 * lengths that do not hold a packet) is refused and changes nothing.
 *
 * Prints one line per failed check and ends with "N passed, M failed". */
#define _POSIX_C_SOURCE 200809L /* nanosleep and clock_gettime beside C11 */

#include <lumenvale_node.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LV_SANITIZER_HEAP 1
/* The sanitizer runtime's count (it replaces malloc, so glibc's counts say nothing). */
size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int passed;
static int failed;

#define CHECK(condition)                                                         \
    do {                                                                         \
        if (condition) {                                                         \
            ++passed;                                                            \
        } else {                                                                 \
            ++failed;                                                            \
            printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
        }                                                                        \
    } while (0)

static void pause_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static double seconds_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Waits for a condition that the nodes' runners bring about; the limit only ends a run that
 * would otherwise hang. */
#define WAIT_FOR(condition)                                         \
    do {                                                            \
        double until_ = seconds_now() + 120.0;                      \
        while (!(condition) && seconds_now() < until_) pause_ms(2); \
    } while (0)

static void to_hex(const uint8_t* bytes, size_t n, char* out) {
    static const char digits[] = "0123456789abcdef";
    size_t i;
    for (i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

static int from_hex(const char* text, uint8_t* out, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) {
        unsigned value;
        if (sscanf(text + 2 * i, "%2x", &value) != 1) return 0;
        out[i] = (uint8_t)value;
    }
    return 1;
}

/* ---- callbacks */

struct Events {
    atomic_int count;
    atomic_int incoming;
    atomic_int bad_text;
};

static void on_event(void* context, const char* json) {
    struct Events* events = context;
    atomic_fetch_add(&events->count, 1);
    if (strstr(json, "\"type\":\"incoming\"") != NULL) atomic_fetch_add(&events->incoming, 1);
    if (json[0] != '{' || json[strlen(json) - 1] != '}') atomic_fetch_add(&events->bad_text, 1);
}

struct Datagrams {
    atomic_int count;
    atomic_size_t length;
    uint8_t sender[32];
    uint8_t first_bytes[4];
};

static void on_datagram(void* context, const uint8_t* sender, const uint8_t* message,
                        size_t length) {
    struct Datagrams* d = context;
    memcpy(d->sender, sender, 32);
    memcpy(d->first_bytes, message, length < 4 ? length : 4);
    atomic_store(&d->length, length);
    atomic_fetch_add(&d->count, 1);
}

struct StreamFlags {
    atomic_uint seen; /* every flag bit delivered so far */
    atomic_int calls;
};

static void on_stream(void* context, uint64_t stream, uint32_t flags) {
    struct StreamFlags* s = context;
    (void)stream;
    atomic_fetch_or(&s->seen, flags);
    atomic_fetch_add(&s->calls, 1);
}

/* ---- helpers */

static LumenvaleNode* json_node(const uint8_t key[32]) {
    char hex[65];
    char json[512];
    to_hex(key, 32, hex);
    snprintf(json, sizeof json,
             "{\"private_key\":\"%s\",\"listen_address\":\"127.0.0.1\",\"stun_servers\":[],"
             "\"stream_buffer\":65536,\"punch_timeout_ms\":200}",
             hex);
    return lumenvale_create_node_from_json(json);
}

static uint8_t pattern(size_t i) {
    return (uint8_t)((i * 7u + (i >> 9)) & 0xff);
}

/* Writes all of `length` pattern bytes on one stream while reading the same number from
 * another (possibly on another node); true when every byte read matches. */
static int pump_bytes(LumenvaleNode* writer, int64_t out, LumenvaleNode* reader, int64_t in,
                      size_t length) {
    static uint8_t chunk[16384];
    size_t written = 0, read = 0;
    double until = seconds_now() + 120.0;
    while (read < length && seconds_now() < until) {
        int progressed = 0;
        if (written < length) {
            size_t n = length - written < sizeof chunk ? length - written : sizeof chunk;
            size_t i;
            int64_t took;
            for (i = 0; i < n; ++i) chunk[i] = pattern(written + i);
            took = lumenvale_write_stream(writer, out, chunk, n);
            if (took < 0) return 0;
            written += (size_t)took;
            progressed |= took > 0;
        }
        for (;;) {
            uint8_t got[8192];
            int64_t n = lumenvale_read_stream(reader, in, got, sizeof got);
            int64_t i;
            if (n == -1) break;
            if (n < 0) return 0;
            for (i = 0; i < n; ++i) {
                if (got[i] != pattern(read + (size_t)i)) return 0;
            }
            read += (size_t)n;
            progressed = 1;
        }
        if (!progressed) pause_ms(1);
    }
    return read == length;
}

/* One IPv4/UDP packet from `from` to `to` (addresses as numbers), port 9999, 4 payload bytes. */
static size_t udp_packet(uint32_t from, uint32_t to, uint8_t* p) {
    uint32_t sum = 0;
    int i;
    memset(p, 0, 32);
    p[0] = 0x45;
    p[3] = 32;
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 17;
    for (i = 0; i < 4; ++i) {
        p[12 + i] = (uint8_t)(from >> (24 - 8 * i));
        p[16 + i] = (uint8_t)(to >> (24 - 8 * i));
    }
    for (i = 0; i < 20; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = (uint8_t)(~sum >> 8);
    p[11] = (uint8_t)~sum;
    p[20] = 0x12;
    p[21] = 0x34;
    p[22] = 0x27;
    p[23] = 0x0f;
    p[25] = 12;
    memcpy(p + 28, "ping", 4);
    return 32;
}

/* Bytes the process has allocated and not freed. */
static size_t heap_in_use(void) {
#if defined(LV_SANITIZER_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

struct Pair {
    LumenvaleNode* a;
    LumenvaleNode* b;
    uint8_t key_a[32];
    uint8_t key_b[32];
};

/* Two nodes with small stream buffers that know each other, runners started, path direct. */
static int make_pair(struct Pair* p, unsigned buffer) {
    uint8_t secret[32];
    char hex[65], json[512], endpoint[64];
    int i;
    LumenvaleNode** nodes[2];
    nodes[0] = &p->a;
    nodes[1] = &p->b;
    for (i = 0; i < 2; ++i) {
        lumenvale_random_key_bytes(secret);
        to_hex(secret, 32, hex);
        snprintf(json, sizeof json,
                 "{\"private_key\":\"%s\",\"listen_address\":\"127.0.0.1\",\"stun_servers\":[],"
                 "\"stream_buffer\":%u}",
                 hex, buffer);
        *nodes[i] = lumenvale_create_node_from_json(json);
        if (!*nodes[i]) return 0;
    }
    lumenvale_get_public_key(p->a, p->key_a);
    lumenvale_get_public_key(p->b, p->key_b);
    snprintf(endpoint, sizeof endpoint, "127.0.0.1:%u", (unsigned)lumenvale_get_local_port(p->b));
    lumenvale_add_node_peer(p->a, p->key_b, 0, endpoint);
    snprintf(endpoint, sizeof endpoint, "127.0.0.1:%u", (unsigned)lumenvale_get_local_port(p->a));
    lumenvale_add_node_peer(p->b, p->key_a, 0, endpoint);
    lumenvale_start_runner(p->a);
    lumenvale_start_runner(p->b);
    WAIT_FOR(lumenvale_get_peer_path(p->a, p->key_b) == 1 &&
             lumenvale_get_peer_path(p->b, p->key_a) == 1);
    return lumenvale_get_peer_path(p->a, p->key_b) == 1;
}

#define MANY 1000

static size_t idle_before;    /* heap in use before the streams opened */
static size_t idle_with_open; /* heap in use while they were open and idle */

/* Opens `count` streams from A to B at once, sends 2000 bytes each way on every one, closes
 * them all and waits until both tables have let them go. */
static int many_streams(struct Pair* p, int count) {
    static int64_t out[MANY], in[MANY];
    static size_t got_in[MANY], got_out[MANY];
    uint8_t data[2000], buffer[2000];
    int i, accepted = 0, done = 0, ok = 1;
    double until;
    for (i = 0; i < (int)sizeof data; ++i) data[i] = pattern((size_t)i);
    for (i = 0; i < count; ++i) {
        out[i] = lumenvale_connect_stream(p->a, p->key_b, 7100);
        got_in[i] = got_out[i] = 0;
        if (out[i] < 1) return 0;
    }
    until = seconds_now() + 120.0;
    while (accepted < count && seconds_now() < until) {
        int64_t id = lumenvale_accept_stream(p->b, 7100, NULL);
        if (id > 0) {
            in[accepted++] = id;
        } else {
            pause_ms(1);
        }
    }
    if (accepted < count) return 0;
    pause_ms(300);
    idle_with_open = heap_in_use();
    /* Every stream carries its bytes both ways (accept order need not be connect order, so
     * each side checks only what it reads against the pattern). */
    for (i = 0; i < count; ++i) {
        WAIT_FOR(lumenvale_write_stream(p->a, out[i], data, sizeof data) == (int64_t)sizeof data);
        WAIT_FOR(lumenvale_write_stream(p->b, in[i], data, sizeof data) == (int64_t)sizeof data);
    }
    /* The exchange may take long on a slow machine; it fails only once no byte has moved for
     * two minutes. */
    until = seconds_now() + 120.0;
    while (done < 2 * count && seconds_now() < until) {
        int progressed = 0;
        done = 0;
        for (i = 0; i < count; ++i) {
            int64_t n;
            if (got_in[i] < sizeof data &&
                (n = lumenvale_read_stream(p->b, in[i], buffer, sizeof buffer)) > 0) {
                ok &= memcmp(buffer, data + got_in[i], (size_t)n) == 0;
                got_in[i] += (size_t)n;
                progressed = 1;
            }
            if (got_out[i] < sizeof data &&
                (n = lumenvale_read_stream(p->a, out[i], buffer, sizeof buffer)) > 0) {
                ok &= memcmp(buffer, data + got_out[i], (size_t)n) == 0;
                got_out[i] += (size_t)n;
                progressed = 1;
            }
            done += (got_in[i] == sizeof data) + (got_out[i] == sizeof data);
        }
        if (progressed) {
            until = seconds_now() + 120.0;
        } else {
            pause_ms(1);
        }
    }
    if (done < 2 * count) return 0;
    for (i = 0; i < count; ++i) {
        ok &= lumenvale_close_stream(p->a, (uint64_t)out[i]) == 1;
    }
    for (i = 0; i < count; ++i) {
        WAIT_FOR(lumenvale_read_stream(p->b, in[i], buffer, sizeof buffer) == -2);
        ok &= lumenvale_close_stream(p->b, (uint64_t)in[i]) == 1;
    }
    /* A stream leaves its table once its connection has ended. */
    for (i = 0; i < count; ++i) {
        WAIT_FOR(lumenvale_get_stream_queued(p->a, (uint64_t)out[i]) == -3);
        WAIT_FOR(lumenvale_get_stream_queued(p->b, (uint64_t)in[i]) == -3);
        ok &= lumenvale_get_stream_queued(p->a, (uint64_t)out[i]) == -3;
        ok &= lumenvale_get_stream_queued(p->b, (uint64_t)in[i]) == -3;
    }
    return ok;
}

static void thousand_streams(void) {
    struct Pair p;
    size_t before, after, peak;
    CHECK(make_pair(&p, 16384));
    CHECK(lumenvale_listen_streams(p.b, 7100) == 1);
    /* One small round first, so that what is made once per node is there before measuring. */
    CHECK(many_streams(&p, 10));
    pause_ms(300);
    before = heap_in_use();
    idle_before = before;
    CHECK(many_streams(&p, MANY));
    pause_ms(300);
    after = heap_in_use();
    peak = after > before ? after - before : 0;
    printf("thousand streams: %zu bytes in use before, %zu after (%zu more)\n", before, after,
           peak);
    printf("open idle stream: %zu heap bytes for both ends (buffers of 16384 bytes)\n",
           (idle_with_open - idle_before) / MANY);
    /* Each stream held two 16 KiB buffers on each side (64 MB in all); what stays is at most
     * lwIP's record of connections still in TimeWait (it frees them within a minute). */
    CHECK(peak < (size_t)MANY * 512);
    lumenvale_free_node(p.a);
    lumenvale_free_node(p.b);
}

/* A reader that stops reading: the writer's sends stop once the window and both buffers are
 * full, the reading side holds no more than its buffer and one window, and everything arrives
 * intact once it reads again. */
static void reader_that_stops(void) {
    struct Pair p;
    int64_t from_a, at_b = 0, n;
    static uint8_t chunk[65536];
    size_t written = 0, read = 0, before, held, i;
    int stalled = 0, intact = 1;
    const size_t buffer = 65536;
    CHECK(make_pair(&p, (unsigned)buffer));
    CHECK(lumenvale_listen_streams(p.b, 7200) == 1);
    from_a = lumenvale_connect_stream(p.a, p.key_b, 7200);
    WAIT_FOR((at_b = lumenvale_accept_stream(p.b, 7200, NULL)) > 0);
    CHECK(at_b > 0);
    pause_ms(100);
    before = heap_in_use();
    /* Offer 16 MB; count the writes that take nothing once the pipe is full. */
    while (written < 16u * 1024 * 1024 && stalled < 500) {
        for (i = 0; i < sizeof chunk; ++i) chunk[i] = pattern(written + i);
        n = lumenvale_write_stream(p.a, from_a, chunk, sizeof chunk);
        if (n < 0) break;
        if (n == 0) {
            ++stalled;
            pause_ms(2);
        }
        written += (size_t)n;
    }
    pause_ms(200);
    held = heap_in_use() - before;
    printf("reader that stops: %zu bytes taken by the writer, %zu more bytes in use\n", written,
           held);
    CHECK(stalled == 500);
    CHECK(written <= 2 * buffer + 2 * 65535);
    CHECK(lumenvale_get_stream_queued(p.a, (uint64_t)from_a) > 0);
    CHECK(held < 8 * buffer);
    /* Reading again drains it all, in order. */
    while (read < written) {
        uint8_t got[8192];
        n = lumenvale_read_stream(p.b, at_b, got, sizeof got);
        if (n == -1) {
            pause_ms(1);
            continue;
        }
        if (n < 0) break;
        for (i = 0; i < (size_t)n; ++i) intact &= got[i] == pattern(read + i);
        read += (size_t)n;
    }
    CHECK(read == written && intact);
    lumenvale_free_node(p.a);
    lumenvale_free_node(p.b);
}

/* Several application threads at once on one node, while its runner runs, and one of them
 * frees the node in the middle: every call either works or is refused as a freed handle. */
struct Hammer {
    struct Pair* pair;
    atomic_int refused;
    atomic_int calls;
};

static void* hammer(void* context) {
    struct Hammer* h = context;
    char text[2048];
    uint8_t packet[64];
    int i;
    for (i = 0; i < 300; ++i) {
        int64_t id;
        LumenvaleNode* a = h->pair->a;
        if (lumenvale_peer_status_json(a, h->pair->key_b, text, sizeof text) == -3)
            atomic_fetch_add(&h->refused, 1);
        lumenvale_local_candidates_json(a, text, sizeof text);
        id = lumenvale_connect_stream(a, h->pair->key_b, 7300);
        if (id > 0) {
            lumenvale_write_stream(a, id, (const uint8_t*)"x", 1);
            lumenvale_close_stream(a, (uint64_t)id);
        }
        lumenvale_write_packet(
            a, packet,
            udp_packet(lumenvale_get_overlay_ip(a), lumenvale_get_overlay_ip(h->pair->b), packet));
        lumenvale_read_packet(h->pair->b, packet, sizeof packet);
        atomic_fetch_add(&h->calls, 1);
    }
    return NULL;
}

static void many_threads(void) {
    struct Pair p;
    struct Hammer h;
    pthread_t threads[4];
    int i;
    CHECK(make_pair(&p, 16384));
    CHECK(lumenvale_listen_streams(p.b, 7300) == 1);
    h.pair = &p;
    atomic_init(&h.refused, 0);
    atomic_init(&h.calls, 0);
    for (i = 0; i < 4; ++i) CHECK(pthread_create(&threads[i], NULL, hammer, &h) == 0);
    WAIT_FOR(atomic_load(&h.calls) >= 400);
    lumenvale_free_node(p.a); /* while the others still call it */
    for (i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
    CHECK(atomic_load(&h.calls) == 1200);
    CHECK(atomic_load(&h.refused) > 0);
    lumenvale_free_node(p.b);
}

/* ---- the checks */

static void keys(void) {
    /* RFC 8032, test 1. */
    uint8_t seed[32], ed_public[32], x_secret[32], x_public[32], from_public[32], random[32];
    uint8_t identity[32] = {1};
    uint8_t zero[32] = {0};
    CHECK(from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed, 32));
    CHECK(from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", ed_public,
                   32));
    CHECK(lumenvale_ed25519_secret_to_x25519(seed, x_secret) == 1);
    CHECK((x_secret[0] & 7) == 0 && (x_secret[31] & 0x80) == 0 && (x_secret[31] & 0x40) != 0);
    /* Both conversions land on the same X25519 key pair. */
    lumenvale_x25519_public_key(x_secret, x_public);
    CHECK(lumenvale_ed25519_public_to_x25519(ed_public, from_public) == 1);
    CHECK(memcmp(x_public, from_public, 32) == 0);
    CHECK(lumenvale_ed25519_public_to_x25519(identity, from_public) == 0);
    CHECK(lumenvale_ed25519_public_to_x25519(NULL, from_public) == 0);
    CHECK(lumenvale_ed25519_secret_to_x25519(seed, NULL) == 0);
    lumenvale_random_key_bytes(random);
    CHECK(memcmp(random, zero, 32) != 0);
    lumenvale_random_key_bytes(NULL);
    lumenvale_x25519_public_key(NULL, x_public);
}

static void simple_node(void) {
    uint8_t secret[32], expected[32], got[32];
    LumenvaleNode* node;
    uint32_t ip;
    lumenvale_random_key_bytes(secret);
    lumenvale_x25519_public_key(secret, expected);
    node = lumenvale_create_node(secret, 0, 0, 0);
    CHECK(node != NULL);
    if (!node) return;
    lumenvale_get_public_key(node, got);
    CHECK(memcmp(got, expected, 32) == 0);
    ip = lumenvale_get_overlay_ip(node);
    CHECK(ip >> 16 == ((10u << 8) | 77u));
    CHECK(((ip >> 8) & 0xff) == expected[0]);
    CHECK(lumenvale_get_local_port(node) != 0);
    /* No stream stack on a node made by the simple constructor. */
    CHECK(lumenvale_listen_streams(node, 7000) == 0);
    CHECK(lumenvale_connect_stream(node, expected, 7000) == -3);
    CHECK(lumenvale_accept_stream(node, 7000, NULL) == -3);
    lumenvale_free_node(node);
}

static void refusals(void) {
    int foreign = 0;
    LumenvaleNode* bogus = (LumenvaleNode*)&foreign;
    uint8_t key[32] = {0};
    char buffer[16];
    CHECK(lumenvale_create_node_from_json(NULL) == NULL);
    CHECK(lumenvale_create_node_from_json("{\"private_key\":") == NULL);
    CHECK(strstr(lumenvale_last_error(), "configuration") != NULL);
    CHECK(lumenvale_create_node_from_json("{}") == NULL);
    CHECK(lumenvale_create_node_from_json("{\"private_key\":\"00\",\"privat_key\":1}") == NULL);
    CHECK(lumenvale_create_node_from_json("\xff") == NULL);
    CHECK(lumenvale_create_node(NULL, 0, 0, 0) == NULL);

    /* A handle this library never made is refused by every call. */
    CHECK(lumenvale_get_overlay_ip(bogus) == 0);
    CHECK(strstr(lumenvale_last_error(), "unknown node handle") != NULL);
    CHECK(lumenvale_start_runner(bogus) == 0);
    CHECK(lumenvale_poll_node_once(bogus, 1) == -1);
    CHECK(lumenvale_add_node_peer(bogus, key, 0, NULL) == 0);
    CHECK(lumenvale_local_candidates_json(bogus, buffer, sizeof buffer) == -3);
    CHECK(lumenvale_peer_status_json(bogus, key, buffer, sizeof buffer) == -3);
    CHECK(lumenvale_read_stream(bogus, 1, (uint8_t*)buffer, sizeof buffer) == -3);
    CHECK(lumenvale_send_datagram(bogus, key, (const uint8_t*)"x", 1) == -3);
    lumenvale_free_node(bogus);
    lumenvale_stop_runner(NULL);
    lumenvale_free_node(NULL);
    CHECK(lumenvale_get_overlay_ip(NULL) == 0);
}

static void grant_book(void) {
    const char* open =
        "{\"op\":\"open\",\"me\":\"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
        "\",\"now\":1700000000}";
    const char* expected =
        "{\"ok\":true,\"state\":{\"network\":null,\"owners\":[],\"grants\":[],\"removals\":[],"
        "\"outbox\":[],\"carried\":[]},\"access\":[],\"owners\":[],\"parcels\":[]}";
    char out[512];
    int64_t needed = lumenvale_grant_book_request(open, NULL, NULL, 0);
    CHECK(needed == -(int64_t)strlen(expected) - 1);
    CHECK(lumenvale_grant_book_request(open, NULL, out, (uint64_t)-needed) ==
          (int64_t)strlen(expected));
    CHECK(strcmp(out, expected) == 0);
    CHECK(lumenvale_grant_book_request("{}", NULL, out, sizeof out) == 64);
    CHECK(
        strcmp(out, "{\"ok\":false,\"refusal\":\"malformed\",\"message\":\"malformed request\"}") ==
        0);
    CHECK(lumenvale_grant_book_request(NULL, NULL, out, sizeof out) == -3);
    CHECK(lumenvale_grant_book_request("\xc3", NULL, out, sizeof out) == -3);
}

static void two_nodes(void) {
    uint8_t secret_a[32], secret_b[32], key_a[32], key_b[32], accepted_key[32], unknown[32];
    char endpoint[64], text[4096];
    LumenvaleNode *a, *b;
    struct Events events_a, events_b;
    struct Datagrams datagrams_b;
    struct StreamFlags flags_a;
    int64_t from_a, at_b, length;
    uint8_t packet[64], got[128];
    const size_t bytes_each_way = 2u * 1024u * 1024u;

    memset(&events_a, 0, sizeof events_a);
    memset(&events_b, 0, sizeof events_b);
    memset(&datagrams_b, 0, sizeof datagrams_b);
    memset(&flags_a, 0, sizeof flags_a);
    lumenvale_random_key_bytes(secret_a);
    lumenvale_random_key_bytes(secret_b);
    lumenvale_random_key_bytes(unknown);
    a = json_node(secret_a);
    b = json_node(secret_b);
    CHECK(a != NULL && b != NULL);
    if (!a || !b) return;
    lumenvale_get_public_key(a, key_a);
    lumenvale_get_public_key(b, key_b);

    snprintf(endpoint, sizeof endpoint, "127.0.0.1:%u", (unsigned)lumenvale_get_local_port(b));
    CHECK(lumenvale_add_node_peer(a, key_b, 0, endpoint) == 1);
    snprintf(endpoint, sizeof endpoint, "127.0.0.1:%u", (unsigned)lumenvale_get_local_port(a));
    CHECK(lumenvale_add_node_peer(b, key_a, 0, endpoint) == 1);
    CHECK(lumenvale_add_node_peer(a, key_b, 0, "not an address") == 0);
    CHECK(lumenvale_add_node_peer(a, NULL, 0, NULL) == 0);

    lumenvale_set_event_callback(a, on_event, &events_a);
    lumenvale_set_event_callback(b, on_event, &events_b);
    lumenvale_set_datagram_callback(b, on_datagram, &datagrams_b);
    CHECK(lumenvale_listen_streams(b, 7000) == 1);
    CHECK(lumenvale_listen_streams(b, 7000) == 1);
    CHECK(lumenvale_listen_streams(b, 0) == 0);
    CHECK(lumenvale_start_runner(a) == 1);
    CHECK(lumenvale_start_runner(a) == 1);
    CHECK(lumenvale_start_runner(b) == 1);
    CHECK(lumenvale_poll_node_once(a, 5) == 0); /* the runner works; this only sleeps */

    WAIT_FOR(lumenvale_get_peer_path(a, key_b) == 1 && lumenvale_get_peer_path(b, key_a) == 1);
    CHECK(lumenvale_get_peer_path(a, key_b) == 1);
    CHECK(lumenvale_get_peer_path(a, unknown) == 0);

    /* A stream from A to B, data both ways. A's runner waits until the stream has its callback:
     * the wakes of a stream without one are dropped. */
    lumenvale_stop_runner(a);
    from_a = lumenvale_connect_stream(a, key_b, 7000);
    CHECK(from_a >= 1);
    lumenvale_set_stream_callback(a, (uint64_t)from_a, on_stream, &flags_a);
    CHECK(lumenvale_start_runner(a) == 1);
    CHECK(lumenvale_connect_stream(a, unknown, 7000) == -3);
    CHECK(lumenvale_connect_stream(a, key_b, 0) == -3);
    WAIT_FOR((atomic_load(&flags_a.seen) & LUMENVALE_STREAM_OPENED) != 0);
    CHECK((atomic_load(&flags_a.seen) & (LUMENVALE_STREAM_OPENED | LUMENVALE_STREAM_WRITABLE)) ==
          (LUMENVALE_STREAM_OPENED | LUMENVALE_STREAM_WRITABLE));
    at_b = 0;
    WAIT_FOR((at_b = lumenvale_accept_stream(b, 7000, accepted_key)) != 0);
    CHECK(at_b >= 1);
    CHECK(memcmp(accepted_key, key_a, 32) == 0);
    /* The runner hands the "incoming" event over after the step that queued the stream, so a
     * caller polling for streams may take it first. */
    WAIT_FOR(atomic_load(&events_b.incoming) >= 1);
    CHECK(atomic_load(&events_b.incoming) >= 1);
    CHECK(lumenvale_accept_stream(b, 7000, NULL) == 0);
    CHECK(lumenvale_read_stream(b, at_b, got, sizeof got) == -1);
    CHECK(pump_bytes(a, from_a, b, at_b, bytes_each_way));
    CHECK(pump_bytes(b, at_b, a, from_a, bytes_each_way));
    CHECK((atomic_load(&flags_a.seen) & LUMENVALE_STREAM_READABLE) != 0);
    CHECK(lumenvale_write_stream(a, from_a, NULL, 0) == 0);
    CHECK(lumenvale_write_stream(a, 0, got, 1) == -3);
    CHECK(lumenvale_read_stream(a, from_a, NULL, 10) == -3);
    WAIT_FOR(lumenvale_get_stream_queued(a, (uint64_t)from_a) == 0);
    CHECK(lumenvale_get_stream_queued(a, (uint64_t)from_a) == 0);
    CHECK(lumenvale_get_stream_queued(a, 999999) == -3);

    /* A closes: B reads the end; A's stream refuses from now on. */
    CHECK(lumenvale_close_stream(a, (uint64_t)from_a) == 1);
    CHECK(lumenvale_close_stream(a, (uint64_t)from_a) == 0);
    CHECK(lumenvale_read_stream(a, from_a, got, sizeof got) == -3);
    CHECK(lumenvale_write_stream(a, from_a, got, 1) == -3);
    length = 0;
    WAIT_FOR((length = lumenvale_read_stream(b, at_b, got, sizeof got)) == -2);
    CHECK(length == -2);
    CHECK(lumenvale_close_stream(b, (uint64_t)at_b) == 1);

    /* A datagram and an inner packet. */
    CHECK(lumenvale_send_datagram(a, key_b, (const uint8_t*)"hello", 5) == 0);
    CHECK(lumenvale_send_datagram(a, unknown, (const uint8_t*)"hello", 5) == -3);
    CHECK(lumenvale_send_datagram(a, key_b, NULL, 5) == -3);
    WAIT_FOR(atomic_load(&datagrams_b.count) == 1);
    CHECK(atomic_load(&datagrams_b.length) == 5);
    CHECK(memcmp(datagrams_b.sender, key_a, 32) == 0);
    CHECK(memcmp(datagrams_b.first_bytes, "hell", 4) == 0);

    length = (int64_t)udp_packet(lumenvale_get_overlay_ip(a), lumenvale_get_overlay_ip(b), packet);
    lumenvale_write_packet(a, packet, 10); /* shorter than its own header: refused */
    CHECK(strstr(lumenvale_last_error(), "IPv4") != NULL);
    lumenvale_write_packet(a, packet, 31); /* shorter than its total length: refused */
    CHECK(strstr(lumenvale_last_error(), "IPv4") != NULL);
    lumenvale_write_packet(a, packet, (size_t)length);
    WAIT_FOR(lumenvale_read_packet(b, NULL, 0) != 0);
    CHECK(lumenvale_read_packet(b, got, 8) == -length);
    CHECK(lumenvale_read_packet(b, got, sizeof got) == length);
    CHECK(memcmp(got + 28, "ping", 4) == 0);
    CHECK(lumenvale_read_packet(b, got, sizeof got) == 0);

    /* Candidates and status. */
    CHECK(lumenvale_add_mapped_endpoint(a, "198.51.100.7:4000") == 1);
    CHECK(lumenvale_add_mapped_endpoint(a, "nowhere") == 0);
    length = lumenvale_local_candidates_json(a, NULL, 0);
    CHECK(length < -1 && -length <= (int64_t)sizeof text);
    CHECK(lumenvale_local_candidates_json(a, text, (uint64_t)-length) == -length - 1);
    CHECK(strstr(text, "{\"addr\":\"198.51.100.7:4000\",\"kind\":\"mapped\"}") != NULL);
    CHECK(lumenvale_set_remote_candidates(a, key_b, "{\"candidates\":[\"192.0.2.9:4000\"]}") == 1);
    CHECK(lumenvale_set_remote_candidates(a, unknown, "[]") == 0);
    CHECK(lumenvale_set_remote_candidates(a, key_b, "{\"nat\":\"open\"}") == 0);
    length = lumenvale_peer_status_json(a, key_b, text, sizeof text);
    CHECK(length > 0);
    CHECK(strncmp(text, "{\"path\":\"direct\",\"addr\":\"127.0.0.1:", 35) == 0);
    CHECK(strstr(text, "\"session\":true") != NULL);
    CHECK(strstr(text,
                 "{\"addr\":\"192.0.2.9:4000\",\"kind\":\"reflexive\",\"state\":\"checking\"") !=
          NULL);
    CHECK(lumenvale_peer_status_json(a, unknown, text, sizeof text) == -3);
    lumenvale_set_nat64_prefix(a, "64:ff9b::");
    lumenvale_set_nat64_prefix(a, NULL);
    lumenvale_network_changed(a, NULL);
    lumenvale_refresh_interfaces(a);
    WAIT_FOR(lumenvale_get_peer_path(a, key_b) != 0);
    CHECK(atomic_load(&events_a.count) > 0);
    CHECK(atomic_load(&events_a.bad_text) == 0 && atomic_load(&events_b.bad_text) == 0);

    /* Without its runner, the application polls. */
    lumenvale_stop_runner(a);
    CHECK(lumenvale_poll_node_once(a, 10) == 0);

    CHECK(lumenvale_remove_node_peer(a, key_b) == 1);
    CHECK(lumenvale_remove_node_peer(a, key_b) == 0);
    CHECK(lumenvale_get_peer_path(a, key_b) == 0);
    lumenvale_set_event_callback(a, NULL, NULL);
    lumenvale_set_datagram_callback(b, NULL, NULL);
    lumenvale_set_stream_callback(a, 1, NULL, NULL);

    lumenvale_free_node(a);
    lumenvale_free_node(b);
    /* A freed handle is refused, not followed. */
    CHECK(lumenvale_get_overlay_ip(a) == 0);
    CHECK(strstr(lumenvale_last_error(), "unknown node handle") != NULL);
    CHECK(lumenvale_connect_stream(a, key_b, 7000) == -3);
    lumenvale_free_node(a);
}

int main(void) {
    keys();
    simple_node();
    refusals();
    grant_book();
    two_nodes();
    reader_that_stops();
    thousand_streams();
    many_threads();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
