// wget -s: the local file as a multipart form in a POST request.
#pragma once

#include "transfer/http.h"

// Returns once the server accepted the upload; every failure ends the run.
void http_upload(http_target* target, sized_sockaddr* sa);
