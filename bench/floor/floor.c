/* The floor of `once --force`: its two requests (the discovery GET, then the update GET with
 * Basic authentication) through libcurl with every default left alone, and nothing else.
 * Usage: floor <discovery url> <update url> <user:password>; exit code 0 when both answer 200. */
#include <curl/curl.h>
#include <stdio.h>

static size_t discard(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  return size * count;
}

static int get(CURL *easy, const char *url, const char *userpwd) {
  long status = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  if (userpwd != NULL) curl_easy_setopt(easy, CURLOPT_USERPWD, userpwd);
  if (curl_easy_perform(easy) != CURLE_OK) return 1;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status == 200 ? 0 : 1;
}

int main(int argc, char **argv) {
  CURL *easy;
  int rc;
  if (argc != 4) {
    fprintf(stderr, "usage: floor <discovery url> <update url> <user:password>\n");
    return 64;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK || (easy = curl_easy_init()) == NULL) {
    return 1;
  }
  rc = get(easy, argv[1], NULL) || get(easy, argv[2], argv[3]);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return rc;
}
