// Compiles the Asio (and Asio SSL) implementation once for the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
