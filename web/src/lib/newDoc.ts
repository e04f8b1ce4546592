// The Markdown a new document starts from: one section for each audience, which the keyword
// rules of segments.ts recognise.
export const NEW_DOC_TEMPLATE = [
  '# New Application Guide',
  '',
  'Describe the application, then add a section for each audience:',
  '',
  '## For Users',
  'What a day-to-day user needs.',
  '',
  '## For Operators',
  'Deployment, health checks and rollback.',
  '',
  '## For Developers',
  'API contracts and integration notes.',
  '',
].join('\n')
