// The method ran and failed; the message is the back-end's own text, meant for the user.
export class BackendError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'BackendError'
  }
}

// The request never got an answer from the method: no handler, HTTP failure, broken reply.
export class TransportError extends Error {
  readonly status: number | undefined

  constructor(message: string, status?: number) {
    super(message)
    this.name = 'TransportError'
    this.status = status
  }
}
