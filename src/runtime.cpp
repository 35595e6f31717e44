#include "runtime.hpp"

#include <algorithm>

namespace vlx {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
  // A few workers: they carry coroutines that mostly wait, and the heavy work goes to the blocking pool, the
  // database's threads and the transfer threads. Each idle worker costs a wake-up whenever work is posted; measured
  // on a 16-core machine, 8 workers made the upload of 10,000 small files about 30% slower than 4.
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

std::string panic_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "blocking task failed";
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace vlx
