/* footprint_floor: the least a client on libcurl can do for what vexal does
 * with one A host, as the footprint bench's floor. One easy handle, kept for
 * the whole run, makes every exchange; every 30 s on a fixed grid (the first
 * at start) it asks the echo service for the address and, when that differs
 * from what it last published, lists the zone (Record.List), finds the
 * host's A record and, unless it holds the address already, updates it
 * (Record.Ddns): the same requests, with the same form bodies, as vexal's.
 * One line per outcome on standard error. No thread, no pool, no checks
 * beyond what that needs: not a client to use, a measure of what the
 * exchanges themselves cost.
 *
 *   footprint_floor ECHO_URL API_URL TOKEN_FILE DOMAIN PREFIX
 *
 * TOKEN_FILE holds the login token ("ID,text") on its first line. The trust
 * store is read as vexal reads it: the hashed names in /etc/ssl/certs alone
 * when there are any, else libcurl's default bundle alone, its parsed form
 * kept for a day. Runs until killed. */

#include <curl/curl.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kPeriodSeconds = 30, kReplyLimit = 16 << 20, kEchoLimit = 64 << 10 };

struct Reply {
  char* data;
  size_t size, limit;
};

static size_t Collect(char* data, size_t size, size_t count, void* user) {
  struct Reply* reply = user;
  const size_t n = size * count;
  if (reply->size + n > reply->limit) return 0;
  char* grown = realloc(reply->data, reply->size + n + 1);
  if (grown == NULL) return 0;
  memcpy(grown + reply->size, data, n);
  reply->data = grown;
  reply->size += n;
  reply->data[reply->size] = '\0';
  return n;
}

/* One exchange on the kept handle: a GET of `url`, or a POST of `form`.
 * Returns the body (the caller frees it), or NULL. */
static char* Exchange(CURL* curl, const char* url, const char* form, size_t limit) {
  struct Reply reply = {NULL, 0, limit};
  curl_easy_setopt(curl, CURLOPT_URL, url);
  if (form != NULL) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  long status = 0;
  CURLcode done = curl_easy_perform(curl);
  if (done == CURLE_SEND_ERROR || done == CURLE_RECV_ERROR || done == CURLE_GOT_NOTHING) {
    /* Seen about once in ten cycles with servers that close idle
     * connections after 5 s: libcurl 7.88 gives up on a kept connection
     * with "Connection died, tried 5 times before giving up". Once more
     * on a new connection, so that the cycle still makes its exchanges. */
    fprintf(stderr, "footprint_floor: %s: %s; once more on a new connection\n", url, error);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    reply.size = 0;
    done = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, NULL);
  if (done != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    /* Why, on a line of its own, for the bench's log. */
    fprintf(stderr, "footprint_floor: %s: %s (HTTP status %ld)\n", url,
            error[0] != '\0' ? error : curl_easy_strerror(done), status);
    free(reply.data);
    return NULL;
  }
  if (reply.data == NULL) reply.data = calloc(1, 1);
  return reply.data;
}

/* The text of the JSON string member `key` in [from, to), its escapes
 * \uXXXX (below U+D800) and \" \\ \/ decoded, into out (size n). Returns 1
 * when found. */
static int Member(const char* from, const char* to, const char* key, char* out, size_t n) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const size_t len = strlen(pattern);
  for (const char* p = from; p + len <= to; ++p) {
    if (memcmp(p, pattern, len) != 0) continue;
    size_t o = 0;
    for (p += len; p < to && *p != '"' && o + 4 < n; ++p) {
      if (*p != '\\') {
        out[o++] = *p;
      } else if (p[1] == 'u' && p + 5 < to) {
        char hex[5] = {p[2], p[3], p[4], p[5], '\0'};
        const unsigned long c = strtoul(hex, NULL, 16);
        if (c < 0x80) {
          out[o++] = (char)c;
        } else if (c < 0x800) {
          out[o++] = (char)(0xC0 | (c >> 6));
          out[o++] = (char)(0x80 | (c & 0x3F));
        } else {
          out[o++] = (char)(0xE0 | (c >> 12));
          out[o++] = (char)(0x80 | ((c >> 6) & 0x3F));
          out[o++] = (char)(0x80 | (c & 0x3F));
        }
        p += 5;
      } else {
        out[o++] = *++p;
      }
    }
    out[o] = '\0';
    return 1;
  }
  return 0;
}

/* In a Record.List reply, the A record named `prefix`: its id, line and
 * value. The stand-in writes a record's members in name order, with no
 * object inside one. Returns 1 when found. */
static int FindRecord(const char* list, const char* prefix, char* id, char* line, char* value,
                      size_t n) {
  char name[256];
  snprintf(name, sizeof name, "\"name\":\"%s\"", prefix);
  for (const char* at = strstr(list, name); at != NULL; at = strstr(at + 1, name)) {
    const char* from = at;
    while (from > list && *from != '{') --from;
    const char* to = strchr(at, '}');
    if (to == NULL) return 0;
    char type[8];
    if (Member(from, to, "type", type, sizeof type) && strcmp(type, "A") == 0 &&
        Member(from, to, "id", id, n) && Member(from, to, "line", line, n) &&
        Member(from, to, "value", value, n)) {
      return 1;
    }
  }
  return 0;
}

static void Line(const char* text) {
  const time_t now = time(NULL);
  struct tm local;
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", localtime_r(&now, &local));
  fprintf(stderr, "%s %s\n", stamp, text);
}

/* One cycle: returns 1 when `published` (size n) now holds the address. */
static int Cycle(CURL* curl, char** argv, const char* token, char* published, size_t n) {
  const char* echo_url = argv[1];
  const char* api_url = argv[2];
  const char* domain = argv[4];
  const char* prefix = argv[5];
  char* address = Exchange(curl, echo_url, NULL, kEchoLimit);
  if (address == NULL) return 0;
  address[strcspn(address, " \t\r\n")] = '\0';
  char text[512];
  if (strcmp(address, published) == 0) {
    snprintf(text, sizeof text, "公网IP：%s，没有变化", address);
    Line(text);
    free(address);
    return 1;
  }
  char url[512], form[1024], id[64], line[256], value[64];
  char* token_escaped = curl_easy_escape(curl, token, 0);
  snprintf(url, sizeof url, "%s/Record.List", api_url);
  snprintf(form, sizeof form, "domain=%s&format=json&login_token=%s", domain, token_escaped);
  char* list = Exchange(curl, url, form, kReplyLimit);
  int ok = list != NULL && strstr(list, "\"code\":\"1\"") != NULL &&
           FindRecord(list, prefix, id, line, value, sizeof id);
  free(list);
  if (ok && strcmp(value, address) != 0) {
    char* line_escaped = curl_easy_escape(curl, line, 0);
    snprintf(url, sizeof url, "%s/Record.Ddns", api_url);
    snprintf(form, sizeof form,
             "domain=%s&format=json&login_token=%s&record_id=%s&record_line=%s&sub_domain=%s"
             "&value=%s",
             domain, token_escaped, id, line_escaped, prefix, address);
    curl_free(line_escaped);
    char* done = Exchange(curl, url, form, kReplyLimit);
    ok = done != NULL && strstr(done, "\"code\":\"1\"") != NULL;
    free(done);
  }
  curl_free(token_escaped);
  snprintf(text, sizeof text, "公网IP：%s，域名记录：%s.%s，%s", address, prefix, domain,
           ok ? "刷新成功" : "刷新失败");
  Line(text);
  if (ok) snprintf(published, n, "%s", address);
  free(address);
  return ok;
}

/* 1 when /etc/ssl/certs holds a hashed name ("<8 hex digits>.<digit>"). */
static int HasHashedNames(void) {
  DIR* dir = opendir("/etc/ssl/certs");
  if (dir == NULL) return 0;
  int found = 0;
  for (struct dirent* e = readdir(dir); e != NULL && !found; e = readdir(dir)) {
    found = strlen(e->d_name) >= 10 && e->d_name[8] == '.' &&
            strspn(e->d_name, "0123456789abcdef") == 8;
  }
  closedir(dir);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: footprint_floor ECHO_URL API_URL TOKEN_FILE DOMAIN PREFIX\n");
    return 2;
  }
  char token[256] = "";
  FILE* file = fopen(argv[3], "r");
  if (file == NULL || fgets(token, sizeof token, file) == NULL) {
    fprintf(stderr, "footprint_floor: cannot read %s\n", argv[3]);
    return 1;
  }
  fclose(file);
  token[strcspn(token, "\r\n")] = '\0';
  printf("footprint_floor\n");
  fflush(stdout);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (curl == NULL) return 1;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  /* The stand-in, as DNSPod asks, wants "Name/Version (e-mail)". */
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "footprint_floor/1 (floor@example.org)");
  if (HasHashedNames()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, NULL);
    curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  } else {
    curl_easy_setopt(curl, CURLOPT_CAPATH, NULL);
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 86400L);
  }

  char published[64] = "";
  struct timespec tick;
  clock_gettime(CLOCK_MONOTONIC, &tick);
  for (;;) {
    Cycle(curl, argv, token, published, sizeof published);
    tick.tv_sec += kPeriodSeconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, NULL) != 0) {
    }
  }
}
