// Boost.JSON compiled into zelvoractl (header-only use: its sources once, in
// this file), for reading the service's JSON replies.

#include <boost/json/src.hpp>
