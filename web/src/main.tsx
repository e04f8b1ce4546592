import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { App } from './App'
import './index.css'
import { mountAccountMenu } from './lib/account'

declare global {
  interface Window {
    mountAccountMenu: typeof mountAccountMenu
  }
}

// Also reachable from outside the application, for pages that add marked elements later.
window.mountAccountMenu = mountAccountMenu

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
)
