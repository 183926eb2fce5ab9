// Code generated from the back-end's binding table when the program is built. DO NOT EDIT.

export interface SystemInfo {
  appVersion: string
  os: string
  arch: string
}

export interface DeckMethods {
  GetSystemInfo(): SystemInfo
}
