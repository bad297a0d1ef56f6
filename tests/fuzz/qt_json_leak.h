#pragma once
// For fuzz targets that parse JSON through Qt (include once, in the target's one source).
// Qt 5.15's JSON parser leaks the replaced value of a duplicated key ({"o":[1],"o":2});
// that is outside this code, so it is suppressed here. Qt is built without frame
// pointers: the slow unwinder is needed for the suppression to see the parser frame.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=16";
}

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QJsonDocument::fromJson\n";
}
