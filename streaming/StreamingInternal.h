// What the streaming library's own parts and tests reach of the layer's state.
// Threading: the canonical path map has its own lock.
#pragma once

#include <string>

namespace Velmoran::Streaming
{

// The canonical path map: while it exists CanonicalPath answers (streaming's start makes it,
// ShutdownStreaming deletes it). Tests of the readers make it without starting streaming.
void CreateCanonicalPathMap();
void DeleteCanonicalPathMap();

// The canonical key of an absolute path in native form: CanonicalPath's result for it.
std::string KeyOfAbsolutePath(std::string path);

} // namespace Velmoran::Streaming
