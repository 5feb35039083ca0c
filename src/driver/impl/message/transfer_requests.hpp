// Requests started while a reply is handled: a BYTE or TEXT value fetched by its
// descriptor, and a client file read at the server's request.
#pragma once

#include "impl/message/message.hpp"

namespace nivradb {

class FetchBlobMessage final : public Message {};
class FileReadMessage final : public Message {};

}  // namespace nivradb
