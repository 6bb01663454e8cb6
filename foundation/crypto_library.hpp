#pragma once
// The process's crypto library (OpenSSL) is set up without its exit handler:
// by default it frees all of its state while the process ends, under any
// thread that still works on a TLS connection or a digest (a websocket, a
// logout or a connect given up at its bound). Idempotent; it also runs
// before main in every program that links it, so that it comes before any
// other use of the library.
namespace tarvelo::crypto {

void keep_library_through_exit() noexcept;

}  // namespace tarvelo::crypto
