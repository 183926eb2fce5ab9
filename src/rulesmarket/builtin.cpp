// The ten rule templates carried in the program, as the JSON array the
// listing decodes. Each text is a heading naming the rule set and a few
// sections of short rules.
#include "rulesmarket/rulesmarket.h"

namespace deck::rulesmarket {

std::string_view BuiltinManifest() {
  return R"json([
  {
    "id": "nextjs-best-practices",
    "name": "Next.js Best Practices",
    "category": "framework",
    "framework": "Next.js",
    "description": "Rules for Next.js apps on the App Router: server-first components, data fetching and speed.",
    "format": "cursorrules",
    "source_url": "",
    "content": "# Next.js Best Practices\n\n## General\n- Use the App Router (`app/`) for new routes; keep `pages/` only for code not yet moved.\n- Write TypeScript with `strict` on; no `any` in exported code.\n- Keep route folders small: page, layout, loading and error files plus local components.\n\n## Server vs client components\n- Components are server components by default; add `\"use client\"` only where state, effects or browser APIs are needed.\n- Push `\"use client\"` down to the leaves so most of the tree renders on the server.\n- Never import server-only modules (database, secrets) into a client component.\n\n## Data fetching\n- Fetch in server components or route handlers, not in `useEffect`.\n- Say how long data may be cached (`revalidate`, `cache: \"no-store\"`) on every fetch.\n- Use server actions for form posts and revalidate the paths they change.\n\n## Performance\n- Use `next/image` and `next/font`; give images explicit sizes.\n- Stream slow parts with `Suspense` and a `loading.tsx` instead of blocking the page.\n- Load heavy client widgets with `next/dynamic`.\n\n## File naming\n- Folders and files in kebab-case; React components in PascalCase.\n- One component per file; co-locate its test as `name.test.tsx`.\n"
  },
  {
    "id": "react-typescript-component",
    "name": "React TypeScript Components",
    "category": "framework",
    "framework": "React",
    "description": "Rules for small, typed, accessible React function components.",
    "format": "cursorrules",
    "source_url": "",
    "content": "# React TypeScript Components\n\n## Component design\n- Write function components only; one exported component per file.\n- Keep components small: split when a file passes about 200 lines or mixes concerns.\n- Lift state only as far as the nearest common parent that needs it.\n\n## Typing\n- Declare props with an `interface` named `<Component>Props`; no `React.FC`.\n- Type event handlers with React's event types, never `any`.\n- Prefer unions of string literals over booleans for variants.\n\n## Hooks\n- Follow the rules of hooks: call them at the top level, never in conditions.\n- Extract repeated logic into custom hooks named `useSomething`.\n- Give `useEffect` a complete dependency list and clean up subscriptions and timers.\n- Reach for `useMemo` and `useCallback` only when a measurement shows the need.\n\n## Styling\n- Use one styling approach across the project (CSS modules or the chosen utility classes).\n- No inline style objects for layout; keep design tokens in one place.\n\n## Accessibility\n- Use semantic elements (`button`, `nav`, `label`) before ARIA attributes.\n- Every interactive element is reachable by keyboard and has a visible focus state.\n- Images carry `alt` text; form fields carry labels.\n"
  },
  {
    "id": "vue3-composition",
    "name": "Vue 3 Composition API",
    "category": "framework",
    "framework": "Vue",
    "description": "Rules for Vue 3 single-file components written with script setup and composables.",
    "format": "cursorrules",
    "source_url": "",
    "content": "# Vue 3 Composition API\n\n## Setup and structure\n- Write single-file components with `<script setup lang=\"ts\">`.\n- Order each file as script, template, style; keep templates free of complex expressions.\n- Declare props with `defineProps<...>()` and events with `defineEmits<...>()`, both typed.\n- Name components in PascalCase and files after the component.\n\n## Reactivity\n- Use `ref` for primitives and values that are replaced, `reactive` only for objects kept whole.\n- Never destructure a reactive object without `toRefs`; you lose reactivity.\n- Use `computed` for derived values instead of watchers that copy state.\n- Keep `watch` for side effects, and say `immediate` or `deep` only when needed.\n\n## Composables\n- Put reusable stateful logic in `useXxx` functions under `composables/`.\n- A composable returns refs and functions, never a reactive object to be destructured.\n- Clean up listeners and timers in `onUnmounted` inside the composable that made them.\n\n## Performance\n- Give every `v-for` a stable `:key`; never combine `v-for` and `v-if` on one element.\n- Load large routes and dialogs with `defineAsyncComponent`.\n- Use `shallowRef` for big data that is replaced rather than changed in place.\n"
  },
  {
    "id": "golang-api-service",
    "name": "Go API Service",
    "category": "language",
    "framework": "Go",
    "description": "Rules for Go HTTP services: plain style, contexts, wrapped errors and table tests.",
    "format": "agents_md",
    "source_url": "",
    "content": "# Go API Service\n\n## Code style\n- Format with `gofmt` and check with `go vet`; the linters configured in the repository must pass.\n- Keep packages small and named by what they provide, not `util` or `common`.\n- Accept interfaces, return concrete types; define an interface where it is used.\n\n## Context\n- Every function that does I/O takes `ctx context.Context` as its first argument.\n- Never store a context in a struct; pass it along the call.\n- Respect cancellation: stop work and return `ctx.Err()` when the context is done.\n\n## Error handling\n- Return errors, do not panic; wrap them with `fmt.Errorf(\"doing x: %w\", err)`.\n- Compare with `errors.Is` and `errors.As`, never by string.\n- Log an error once, where it is handled, not at every level.\n\n## HTTP handlers\n- Decode request bodies with a size limit and reject unknown fields.\n- Validate input before touching storage; answer 400 with a clear message.\n- Set timeouts on the server and on every outgoing client.\n- Keep handlers thin: parse, call a service, write the response.\n\n## Testing\n- Write table-driven tests with `t.Run` per case.\n- Use `httptest` for handlers; no test reaches the network.\n- Run tests with `-race` in CI.\n"
  },
  {
    "id": "rust-systems",
    "name": "Rust Systems Programming",
    "category": "language",
    "framework": "Rust",
    "description": "Rules for safe, fast Rust: ownership first, typed errors and measured optimisation.",
    "format": "agents_md",
    "source_url": "",
    "content": "# Rust Systems Programming\n\n## Safety\n- No `unsafe` without a `// SAFETY:` comment that states the invariant it relies on.\n- Keep `unsafe` blocks as small as possible and wrap them in safe functions.\n- Deny warnings in CI and run `clippy` with the project's lint set.\n\n## Ownership and borrowing\n- Borrow (`&T`, `&mut T`) before cloning; clone only where ownership is really needed.\n- Take `&str` and `&[T]` in arguments instead of `String` and `Vec<T>`.\n- Prefer lifetimes the compiler infers; name them only when it asks.\n\n## Error handling\n- Return `Result`; use `?` to pass errors up.\n- Libraries define error enums (for example with `thiserror`); binaries may use `anyhow`.\n- No `unwrap()` or `expect()` outside tests and impossible states, which get a message.\n\n## Performance\n- Measure with benchmarks before optimising; keep the benchmark in the repository.\n- Avoid allocation in hot loops; reuse buffers and use iterators.\n- Choose the data structure first: `Vec` and slices before maps, maps before linked lists.\n\n## Testing\n- Unit tests in a `#[cfg(test)]` module beside the code; integration tests in `tests/`.\n- Add property tests for parsers and encoders.\n- Every public item has a doc comment with an example that compiles.\n"
  },
  {
    "id": "python-general",
    "name": "Python Best Practices",
    "category": "language",
    "framework": "Python",
    "description": "Rules for readable, typed and tested Python 3 code.",
    "format": "cursorrules",
    "source_url": "",
    "content": "# Python Best Practices\n\n## Code quality\n- Target the Python version the project declares; use type hints on every public function.\n- Format with the project's formatter (black or ruff format) and lint with ruff.\n- Follow PEP 8 names: `snake_case` for functions and variables, `PascalCase` for classes.\n- Prefer small pure functions and `dataclasses` for plain records.\n- Use f-strings for formatting and `pathlib` for paths.\n\n## Error handling\n- Catch specific exceptions, never a bare `except:`.\n- Raise exceptions with a message that says what was expected.\n- Use context managers (`with`) for files, locks and connections.\n- Do not use exceptions for normal control flow.\n\n## Project structure\n- Keep code in a package under `src/`, with `pyproject.toml` as the one place for settings.\n- Pin dependencies in a lock file; separate runtime and development ones.\n- No code at import time beyond definitions; entry points go in `__main__.py` or a script.\n- Configuration comes from the environment or a settings file, never hard-coded secrets.\n\n## Testing\n- Write tests with pytest; name files `test_*.py`.\n- Use fixtures for setup and `tmp_path` for files.\n- Mock only at the boundaries (network, clock, filesystem outside `tmp_path`).\n- Aim tests at behaviour, not private helpers.\n"
  },
  {
    "id": "fastapi-microservice",
    "name": "FastAPI Microservice",
    "category": "framework",
    "framework": "FastAPI",
    "description": "Rules for FastAPI services: routers by domain, typed models and async I/O.",
    "format": "cursorrules",
    "source_url": "",
    "content": "# FastAPI Microservice\n\n## Router organisation\n- One `APIRouter` per domain in `app/routers/`, included in `main.py` with a prefix and tags.\n- Keep path operations thin: validate, call a service function, return a model.\n- Share dependencies (database session, current user) through `Depends`.\n- Version the API in the path (`/v1/...`).\n\n## Request and response\n- Declare request bodies and responses with Pydantic models; set `response_model` on every route.\n- Separate input, output and database models; never return an ORM object directly.\n- Validate with field constraints instead of manual checks.\n- Use the right status codes: 201 for creation, 204 for deletion, 404 for a missing item.\n\n## Async\n- Use `async def` for routes that await I/O; use async drivers for the database and HTTP.\n- Never call blocking code inside an async route; move it to a thread pool.\n- Create HTTP clients and pools once at start-up (lifespan) and close them at shutdown.\n\n## Error handling\n- Raise `HTTPException` with a clear `detail` for expected failures.\n- Register exception handlers for domain errors so routes stay clean.\n- Log unexpected errors with the request id; never leak stack traces to clients.\n"
  },
  {
    "id": "django-web",
    "name": "Django Web Application",
    "category": "framework",
    "framework": "Django",
    "description": "Rules for Django projects: lean models, clear URLs, safe defaults and tests.",
    "format": "cursorrules",
    "source_url": "",
    "content": "# Django Web Application\n\n## Models\n- Give every model a `__str__`, a `Meta.ordering` where order matters, and explicit `related_name`s.\n- Put business rules in model methods or a service module, not in views.\n- Create migrations for every model change and review them before committing.\n- Add database indexes for fields used in filters and lookups.\n- Use `select_related` and `prefetch_related` to avoid N+1 queries.\n\n## Views and URLs\n- Prefer class-based generic views for CRUD and function views for one-off logic.\n- Name every URL pattern and reverse URLs by name, never hard-code paths.\n- Keep templates free of logic beyond loops and simple conditions.\n- Paginate list views.\n\n## Security\n- Keep `DEBUG` off and secrets out of settings files; read them from the environment.\n- Use the ORM or parameterised queries; never build SQL from user input.\n- Keep CSRF protection on for every form; use `@login_required` or permissions on private views.\n- Validate uploads by type and size.\n\n## Testing\n- Test models, forms and views with Django's `TestCase` or pytest-django.\n- Use factories for test data instead of large fixtures.\n- Check permissions in tests: a forbidden user gets 403 or a redirect.\n"
  },
  {
    "id": "flutter-mobile",
    "name": "Flutter Mobile App",
    "category": "framework",
    "framework": "Flutter",
    "description": "Rules for Flutter apps: small widgets, one state approach and smooth frames.",
    "format": "cursorrules",
    "source_url": "",
    "content": "# Flutter Mobile App\n\n## Widget architecture\n- Build screens from small widgets; extract a widget class instead of a helper method that returns widgets.\n- Use `const` constructors wherever possible.\n- Keep widgets free of business logic; they render state and forward events.\n- Organise code by feature (`lib/features/<name>/`), with shared widgets in `lib/common/`.\n\n## State management\n- Use one state approach across the app (Riverpod, Bloc or Provider, as the project chose).\n- Keep state immutable; copy with `copyWith` instead of changing fields.\n- Keep `setState` for state local to one widget.\n- Dispose controllers, streams and animation controllers in `dispose`.\n\n## Performance\n- Use `ListView.builder` for long lists; never build all items at once.\n- Avoid work in `build`; compute in the state layer.\n- Check frames with the performance overlay in profile mode before optimising.\n- Size and cache images; use `cached_network_image` for remote ones.\n\n## Platform\n- Respect safe areas and text scaling; test on small and large screens.\n- Use platform channels only behind a Dart interface that can be faked in tests.\n- Ask for permissions at the moment they are needed and handle refusal.\n"
  },
  {
    "id": "nodejs-backend",
    "name": "Node.js Backend Service",
    "category": "framework",
    "framework": "Node.js",
    "description": "Rules for Node.js services: async code that never blocks, handled errors and safe input.",
    "format": "cursorrules",
    "source_url": "",
    "content": "# Node.js Backend Service\n\n## Async patterns\n- Use `async`/`await` throughout; no callback-style code in new modules.\n- Run independent awaits together with `Promise.all`; bound concurrency for large batches.\n- Never block the event loop: no synchronous file or crypto calls in request paths.\n- Set timeouts on every outgoing request and database query.\n\n## Error handling\n- Every promise is awaited or has a `.catch`; treat unhandled rejections as crashes.\n- Throw `Error` objects (or subclasses) with a message and a code, never strings.\n- Handle errors in one middleware that maps them to status codes and logs them once.\n- Exit and let the supervisor restart the process on programmer errors.\n\n## Security\n- Validate every request body and query with a schema (zod, joi or similar).\n- Use parameterised queries; never build SQL or shell commands from input.\n- Keep secrets in the environment; never log tokens or passwords.\n- Set security headers and rate limits on public routes.\n\n## Project structure\n- Separate routes, services and data access into their own folders.\n- Use TypeScript or JSDoc types for public functions.\n- Keep configuration in one module read at start-up.\n- Pin the Node.js version in `package.json` `engines` and in CI.\n"
  }
])json";
}

}  // namespace deck::rulesmarket
