/* Linked into the programs, not the libraries: Debian's libcurl brings GnuTLS in through its
 * RTMP and LDAP libraries, and GnuTLS sets itself up when it is loaded (about 0.9 MiB resident).
 * Farwick only speaks HTTP(S) through OpenSSL, so GnuTLS is never used here. GnuTLS asks this
 * function, which the program defines and exports, whether to skip that set-up; a library that
 * does use GnuTLS still calls gnutls_global_init() itself. */
int _gnutls_global_init_skip(void);
int _gnutls_global_init_skip(void) { return 1; }
